// Web relays over real sockets: the web interface plays its send dialogue
// with a gateway through the server. The web interface sits on 127.0.0.2,
// the gateway on 127.0.0.1, both loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>

#include <memory>

#include "base/net.h"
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

TEST_F(RelaysTest, SharedAddressSendsEverythingToTheGatewayButNeverEchoes) {
  UdpPeer web_on_gateway_host;  // 127.0.0.1, like the gateway
  ASSERT_EQ(h->roundtrip(start_cmd(7, gateway), &web_on_gateway_host).value_or("-"), "OK");
  send(web_on_gateway_host, "MSG 7 1 x\n");
  EXPECT_EQ(gateway.recv(300).value_or("-"), "MSG 7 1 x\n");
  // The gateway's own datagram would go to the gateway: it is not echoed.
  send(gateway, "SEND 7");
  EXPECT_FALSE(gateway.recv(50));
  EXPECT_FALSE(web_on_gateway_host.recv(50));
}

// A relay leading to the server's own socket would pass each datagram to
// itself for ever: such a START registers nothing, and nothing loops.
TEST_F(RelaysTest, RelayToTheServerItselfIsNeverRegistered) {
  UdpPeer web_local;  // 127.0.0.1: its datagrams would go on to the target
  const std::string own = std::to_string(h->port());
  for (const std::string& host : {"127.0.0.1"s, "127.0.0.5"s, "0.1.2.3"s}) {
    EXPECT_EQ(h->roundtrip("START 77 " + host + " " + own, &web_local).value_or("-"), "OK")
        << host;
    EXPECT_EQ(relays().find(77), nullptr) << host;
  }
  const uint64_t sent = datagrams_sent_total();
  web_local.send(h->port(), "MSG 77 1 x\n");
  for (int i = 0; i < 5; ++i) h->pass();
  EXPECT_EQ(datagrams_sent_total(), sent);
  EXPECT_FALSE(web_local.recv(50));

  // Every address of the machine's interfaces is the server too (only the
  // registration is checked: nothing is sent to them).
  ifaddrs* all = nullptr;
  ASSERT_EQ(getifaddrs(&all), 0);
  for (const ifaddrs* i = all; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    const in_addr a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr;
    char host[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, host, sizeof host);
    EXPECT_EQ(h->roundtrip("START 78 "s + host + " " + own, &web).value_or("-"), "OK");
    EXPECT_EQ(relays().find(78), nullptr) << host;
  }
  freeifaddrs(all);
  // Another port of this machine, or another host, is a gateway like any.
  EXPECT_EQ(h->roundtrip("START 79 192.0.2.1 " + own, &web).value_or("-"), "OK");
  EXPECT_NE(relays().find(79), nullptr);
  EXPECT_EQ(h->roundtrip(start_cmd(80, gateway), &web_local).value_or("-"), "OK");
  EXPECT_NE(relays().find(80), nullptr);
}

// A relay whose two ends are one address passes nothing back to it, and its
// traffic does not keep it alive.
TEST_F(RelaysTest, RelayWithOneAddressAtBothEndsNeitherEchoesNorLasts) {
  const std::string cmd = "START 81 127.0.0.2 " + std::to_string(web.port());
  ASSERT_EQ(h->roundtrip(cmd, &web).value_or("-"), "OK");
  ASSERT_NE(relays().find(81), nullptr);
  h->clock.advance(19 * 60);
  send(web, "MSG 81 1 x\n");
  EXPECT_FALSE(web.recv(100));
  send(gateway, "SEND 81");  // anyone else's datagram still reaches the web interface
  EXPECT_EQ(web.recv(300).value_or("-"), "SEND 81");
  h->clock.advance(2 * 60);
  h->pass();
  EXPECT_EQ(relays().find(81), nullptr);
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
