/*
 * Plays a gateway line on its own UDP socket. pump drains what the server sent, records every
 * datagram in `received`, and answers by the first word, with the send id taken from the second.
 * answer_all bundles several gateways into one hook, and got and sends read back what was
 * recorded.
 */
#include "support/sms_gateway.h"

#include <poll.h>

#include <sstream>

namespace zovezeri::testing {
namespace {

std::vector<std::string> words(const std::string& s) { return split_words(s); }

}  // namespace

SmsGateway::SmsGateway(std::string name, std::string password)
    : name_(std::move(name)), password_(std::move(password)) {}

bool SmsGateway::pump(int server_port) {
  bool answered = false;
  while (auto d = peer_.recv(0)) {
    received.push_back(*d);
    if (silent) continue;
    const std::vector<std::string> w = words(*d);
    if (w.size() < 2) continue;
    const std::string& sid = w[1];
    std::string reply;
    if (w[0] == "MSG") {
      // With ask_password, MSG is answered with PASSWORD until a PASSWORD datagram carries the
      // right password as its third word; a wrong password gets no reply.
      reply = (ask_password && !authenticated_ ? "PASSWORD " : "SEND ") + sid;
    } else if (w[0] == "PASSWORD" && w.size() >= 3 && w[2] == password_) {
      authenticated_ = true;
      reply = "SEND " + sid;
    } else if (w[0] == "SEND" && w.size() >= 4) {
      auto e = errors.find(w[3]);
      // The fourth word is the number: "SEND 7 42 +1555" with no matching error and next_sms_no
      // 100 is answered "OK 7 42 100".
      reply = e != errors.end() ? "ERROR " + sid + " " + w[2] + error_separator + std::to_string(e->second)
                                : "OK " + sid + " " + w[2] + " " + std::to_string(next_sms_no++);
    }
    if (reply.empty()) continue;
    peer_.send(server_port, reply);
    answered = true;
  }
  return answered;
}

std::function<void(int)> SmsGateway::answer_all(int server_port,
                                                std::vector<SmsGateway*> gateways) {
  return [server_port, gateways](int fd) {
    bool answered = false;
    // pump comes before ||, so every gateway pumps even after another one answered.
    for (SmsGateway* g : gateways) answered = g->pump(server_port) || answered;
    if (answered) {
      pollfd p{fd, POLLIN, 0};
      // Waits up to one second for the server's socket to become readable, so the server finds the
      // replies when it next looks.
      poll(&p, 1, 1000);
    }
  };
}

std::vector<std::string> SmsGateway::got(const std::string& keyword) const {
  std::vector<std::string> out;
  for (const std::string& d : received) {
    // Matches the keyword plus a blank, so "SEND" does not match "SENDS ...".
    if (d.compare(0, keyword.size() + 1, keyword + " ") == 0) out.push_back(d);
  }
  return out;
}

std::vector<std::string> SmsGateway::sends() const {
  std::vector<std::string> out;
  for (const std::string& d : got("SEND")) {
    const std::vector<std::string> w = words(d);
    if (w.size() >= 4) out.push_back(w[3]);
  }
  return out;
}

}  // namespace zovezeri::testing
