// A gateway line in the scheduler's send dialogue, on its own loopback
// socket. It answers "MSG" with "SEND" (or "PASSWORD" first), checks the
// password, answers every "SEND" with "OK <send id> <sends id> <sms no>" or
// an "ERROR", and keeps every datagram it got.
//
// It runs in the test's thread: install `answer_all` as the fake clock's
// before_wait hook and every wait of the server's loops lets the gateways
// read what they got and reply before the server looks at its socket.
//
//   SmsGateway g1("L1", "p1"), g2("L2", "p2");
//   h.clock.before_wait = SmsGateway::answer_all(h.port(), {&g1, &g2});
//   checkcron(*h.worker);
//   EXPECT_EQ(g1.sends().size() + g2.sends().size(), 5u);
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/udp_peer.h"

namespace zovezeri::testing {

class SmsGateway {
 public:
  SmsGateway(std::string name, std::string password);

  const std::string& name() const { return name_; }
  const std::string& password() const { return password_; }
  int port() const { return peer_.port(); }
  UdpPeer& peer() { return peer_; }

  // Reads every queued datagram and answers it; true when it sent anything.
  bool pump(int server_port);

  // The hook for FakeClock::before_wait: every gateway pumps, then the hook
  // waits until the server's socket is readable when any of them answered.
  static std::function<void(int)> answer_all(int server_port, std::vector<SmsGateway*> gateways);

  // Received datagrams that start with `keyword` ("MSG", "SEND", "DONE" ...).
  std::vector<std::string> got(const std::string& keyword) const;
  // The numbers of the "SEND" datagrams, in order.
  std::vector<std::string> sends() const;

  bool silent = false;        // answers nothing
  bool ask_password = false;  // answers "MSG" with "PASSWORD" until it got it
  // Numbers answered with "ERROR <send id> <sends id>:<code>".
  std::map<std::string, int> errors;
  std::string error_separator = ":";  // between the sends id and the code
  int next_sms_no = 100;
  std::vector<std::string> received;

 private:
  std::string name_;
  std::string password_;
  UdpPeer peer_;
  bool authenticated_ = false;
};

}  // namespace zovezeri::testing
