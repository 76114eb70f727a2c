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

// A web interface on the gateway's host (another port): the gateway is
// told by its address and port, so its datagrams reach the web interface
// and the web interface's reach the gateway; nothing is echoed.
TEST_F(RelaysTest, WebInterfaceOnTheGatewaysHostStillHasItsDialogue) {
  UdpPeer web_on_gateway_host;  // 127.0.0.1, like the gateway
  ASSERT_EQ(h->roundtrip(start_cmd(7, gateway), &web_on_gateway_host).value_or("-"), "OK");
  send(web_on_gateway_host, "MSG 7 1 x\n");
  EXPECT_EQ(gateway.recv(300).value_or("-"), "MSG 7 1 x\n");
  EXPECT_FALSE(web_on_gateway_host.recv(50));
  send(gateway, "SEND 7");
  EXPECT_EQ(web_on_gateway_host.recv(300).value_or("-"), "SEND 7");
  EXPECT_FALSE(gateway.recv(50));
}

// A relay carries only its two ends' datagrams: a third address (or the
// gateway's host from another port, which is no gateway of this relay)
// neither reaches an end nor ends the relay; each is counted as refused.
TEST_F(RelaysTest, AStrangersDatagramsAreDroppedAndCounted) {
  ASSERT_EQ(h->roundtrip(start_cmd(600, gateway), &web).value_or("-"), "OK");
  UdpPeer stranger("127.0.0.7");
  UdpPeer gateway_host_other_port;  // 127.0.0.1, not the gateway's port
  struct Case {
    UdpPeer* from;
    const char* text;
  };
  uint64_t refused = h->worker->stats.replies_refused;
  for (const Case& c : {Case{&stranger, "OK 600 1 424242"}, Case{&stranger, "DONE 600"},
                        Case{&stranger, "MSG 600 1 x\n"},
                        Case{&gateway_host_other_port, "OK 600 1 424242"},
                        Case{&gateway_host_other_port, "DONE 600"}}) {
    send(*c.from, c.text);
    EXPECT_FALSE(web.recv(100)) << c.text;
    EXPECT_FALSE(gateway.recv(50)) << c.text;
    EXPECT_NE(relays().find(600), nullptr) << c.text;
    EXPECT_EQ(h->worker->stats.replies_refused, ++refused) << c.text;
  }
  // The two ends still talk, and a DONE of theirs ends it.
  send(gateway, "OK 600 1 99");
  EXPECT_EQ(web.recv(300).value_or("-"), "OK 600 1 99");
  send(web, "DONE 600");
  EXPECT_EQ(gateway.recv(300).value_or("-"), "DONE 600");
  EXPECT_EQ(relays().find(600), nullptr);
  EXPECT_EQ(h->worker->stats.replies_refused, refused);
}

// A relay passes at most kRelayDatagramsPerSecond datagrams a second; the
// rest is dropped and counted, and the next second it passes again.
TEST_F(RelaysTest, ARelayPassesAFewDozenDatagramsASecondAtMost) {
  ASSERT_EQ(h->roundtrip(start_cmd(601, gateway), &web).value_or("-"), "OK");
  const uint32_t n = kRelayDatagramsPerSecond + 10;
  for (uint32_t i = 0; i < n; ++i) web.send(h->port(), "MSG 601 1 x\n");
  pump({h.get()});
  uint32_t got = 0;
  while (gateway.recv(100)) ++got;
  EXPECT_EQ(got, kRelayDatagramsPerSecond);
  EXPECT_EQ(h->worker->stats.relay_dropped, 10u);
  h->clock.advance(1);
  send(web, "MSG 601 1 y\n");
  EXPECT_EQ(gateway.recv(300).value_or("-"), "MSG 601 1 y\n");
}

// Rings of relays through several servers (each takes the next for its
// gateway): a datagram sent in makes a bounded number of datagrams, and
// the rings' ends still reach each other within the rate.
TEST(RelayRings, ABoundedNumberOfDatagramsForEachSentIn) {
  struct Case {
    const char* name;
    int servers;
    // The address by which each server names the next (an alias reaches the
    // same socket, the datagrams still come from 127.0.0.1).
    bool aliases;
  };
  for (const Case& k : {Case{"three servers on one address", 3, false},
                        Case{"two servers with a 127.x alias", 2, true}}) {
    SCOPED_TRACE(k.name);
    std::vector<std::unique_ptr<WorkerHarness>> servers;
    std::vector<WorkerHarness*> all;
    for (int i = 0; i < k.servers; ++i) {
      servers.push_back(std::make_unique<WorkerHarness>("ring" + std::to_string(i)));
      servers.back()->start();
      all.push_back(servers.back().get());
    }
    UdpPeer web;  // 127.0.0.1, the address every server's datagrams come from
    for (int i = 0; i < k.servers; ++i) {
      const std::string ip = k.aliases ? "127.0.0." + std::to_string(2 + i) : "127.0.0.1";
      const std::string cmd =
          "START 5 " + ip + " " + std::to_string(all[(i + 1) % k.servers]->port());
      ASSERT_EQ(all[i]->roundtrip(cmd, &web).value_or("-"), "OK");
      ASSERT_NE(all[i]->worker->relays.find(5), nullptr);
    }
    for (int round = 0; round < 3; ++round) {
      const uint64_t before = datagrams_sent_total();
      web.send(all[0]->port(), "MSG 5 1 x\n");
      const int served = pump(all);
      const uint64_t sent = datagrams_sent_total() - before;
      EXPECT_LE(sent, k.servers * kRelayDatagramsPerSecond) << round;
      EXPECT_LT(served, 3000) << round;
      uint64_t dropped = 0;
      for (WorkerHarness* s : all) {
        dropped += s->worker->stats.relay_dropped;
        s->clock.advance(1);
      }
      EXPECT_GT(dropped, 0u) << round;
      web.drain();
    }
  }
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
  send(gateway, "SEND 81");  // a third address is no end of this relay
  EXPECT_FALSE(web.recv(100));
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
