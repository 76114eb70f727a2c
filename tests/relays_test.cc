// Web relays over real sockets: the web interface plays its send dialogue
// with a gateway through the server. The web interface sits on 127.0.0.2,
// the gateway on 127.0.0.1, both loopback.
#include <gtest/gtest.h>

#include <memory>

#include "core/worker.h"
#include "outbound/relays.h"
#include "support/worker_harness.h"

namespace zovezeri::testing {
namespace {

using namespace std::string_literals;

class RelaysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    h = std::make_unique<WorkerHarness>("relays");
    h->start();
  }
  Relays& relays() { return h->worker->relays; }
  std::string start_cmd(int job, const UdpPeer& gateway) {
    return "START " + std::to_string(job) + " 127.0.0.1 " + std::to_string(gateway.port());
  }
  // Sends from `from`, runs one pass.
  void send(UdpPeer& from, const std::string& bytes) { h->deliver(bytes, &from); }

  std::unique_ptr<WorkerHarness> h;
  UdpPeer web{"127.0.0.2"};
  UdpPeer gateway;  // 127.0.0.1
};

TEST_F(RelaysTest, DialogueIsRelayedBothWaysUntilDone) {
  ASSERT_EQ(h->roundtrip(start_cmd(42, gateway), &web).value_or("-"), "OK");
  ASSERT_NE(relays().find(42), nullptr);

  // From the web interface's host to the gateway: unchanged, every byte.
  const std::string msg = "MSG 42 5 he\0lo\n"s;
  send(web, msg);
  EXPECT_EQ(gateway.recv(300).value_or("-"), msg);
  // Everything else back to the web interface's address.
  send(gateway, "SEND 42");
  EXPECT_EQ(web.recv(300).value_or("-"), "SEND 42");
  send(gateway, "OK:42 7 99");
  EXPECT_EQ(web.recv(300).value_or("-"), "OK:42 7 99");

  // A second START changes nothing: the first addresses stay.
  UdpPeer other_web("127.0.0.3");
  ASSERT_EQ(h->roundtrip(start_cmd(42, other_web), &other_web).value_or("-"), "OK");
  send(gateway, "WAIT 42");
  EXPECT_EQ(web.recv(300).value_or("-"), "WAIT 42");
  EXPECT_FALSE(other_web.recv(50));

  // DONE is passed on and ends the relay.
  send(web, "DONE 42");
  EXPECT_EQ(gateway.recv(300).value_or("-"), "DONE 42");
  EXPECT_EQ(relays().find(42), nullptr);
  send(gateway, "SEND 42");
  EXPECT_FALSE(web.recv(100));
}

TEST_F(RelaysTest, SharedAddressSendsEverythingToTheGateway) {
  UdpPeer web_on_gateway_host;  // 127.0.0.1, like the gateway
  ASSERT_EQ(h->roundtrip(start_cmd(7, gateway), &web_on_gateway_host).value_or("-"), "OK");
  send(gateway, "SEND 7");
  EXPECT_EQ(gateway.recv(300).value_or("-"), "SEND 7");
  EXPECT_FALSE(web_on_gateway_host.recv(50));
}

TEST_F(RelaysTest, IdleRelaysExpireAfterTwentyMinutes) {
  ASSERT_EQ(h->roundtrip(start_cmd(43, gateway), &web).value_or("-"), "OK");
  h->clock.advance(19 * 60);
  h->pass();
  EXPECT_NE(relays().find(43), nullptr);
  send(web, "MSG 43 1 x\n");  // traffic renews the relay
  EXPECT_TRUE(gateway.recv(300));
  h->clock.advance(19 * 60);
  h->pass();
  EXPECT_NE(relays().find(43), nullptr);
  h->clock.advance(2 * 60);
  h->pass();
  EXPECT_EQ(relays().find(43), nullptr);
  send(web, "MSG 43 1 x\n");
  EXPECT_FALSE(gateway.recv(100));
}

TEST_F(RelaysTest, InvalidStartsRegisterNothingButAreAnswered) {
  for (const std::string& cmd :
       {"START 44 127.0.0.1"s, "START 44 127.0.0.1 "s, "START 44"s, "START"s, "START 44  999"s,
        "START 44 not-an-address 999"s, "START 44 0.0.0.0 999"s}) {
    EXPECT_EQ(h->roundtrip(cmd, &web).value_or("-"), "OK") << cmd;
    EXPECT_EQ(relays().phphead, nullptr) << cmd;
  }
}

TEST_F(RelaysTest, TheListIsBounded) {
  for (int job = 1; job <= static_cast<int>(kMaxRelays) + 5; ++job) {
    web.send(h->port(), start_cmd(job, gateway));
    h->pass();
  }
  web.drain();
  EXPECT_EQ(relays().size(), kMaxRelays);
  EXPECT_EQ(relays().find(static_cast<int>(kMaxRelays) + 1), nullptr);
  // The newest stands first.
  EXPECT_EQ(relays().phphead->job_id, static_cast<int>(kMaxRelays));
  // Room again once a relay ends.
  send(web, "DONE 1");
  ASSERT_EQ(h->roundtrip(start_cmd(5000, gateway), &web).value_or("-"), "OK");
  EXPECT_NE(relays().find(5000), nullptr);
}

}  // namespace
}  // namespace zovezeri::testing
