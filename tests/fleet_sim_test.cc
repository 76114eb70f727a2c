// The fleet simulator as an operator runs it against the real server: its
// lines sit on loopback unless told otherwise, and datagrams that do not
// come from the server are not taken for the server's answers.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/fleet_process.h"
#include "support/server_process.h"
#include "support/test_db.h"
#include "support/udp_peer.h"

namespace zovezeri::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Polls until `fleet` has `lines` UDP sockets; fails after 10 s.
std::vector<FleetProcess::UdpSocket> line_sockets(const FleetProcess& fleet, size_t lines) {
  for (int i = 0; i < 200; ++i) {
    std::vector<FleetProcess::UdpSocket> s = fleet.udp_sockets();
    if (s.size() == lines) return s;
    std::this_thread::sleep_for(milliseconds(50));
  }
  ADD_FAILURE() << "fleet_sim did not open its " << lines << " line sockets";
  return {};
}

// Polls until every line socket has been read empty; fails after 10 s.
void wait_drained(const FleetProcess& fleet) {
  for (int i = 0; i < 200; ++i) {
    long queued = 0;
    for (const auto& s : fleet.udp_sockets()) queued += s.queued;
    if (queued == 0) return;
    std::this_thread::sleep_for(milliseconds(50));
  }
  ADD_FAILURE() << "fleet_sim did not read what was sent to it";
}

class FleetSimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.start();
    ASSERT_TRUE(server.wait_serving(10000)) << server.stderr_text();
  }
  // Polls until the server has taken two keepalives of a line from `host`
  // (its signal changes with every keepalive), so the answer to the first
  // has long reached the line; fails after 10 s.
  void wait_keepalives_answered(const std::string& host) {
    std::string first;
    for (int i = 0; i < 200; ++i) {
      const std::string signal =
          db.scalar("select ifnull(min(`signal`),'') from mivo where alive=1 and host='" + host +
                    "'");
      if (first.empty()) first = signal;
      if (!first.empty() && signal != first) return;
      std::this_thread::sleep_for(milliseconds(50));
    }
    ADD_FAILURE() << "no two keepalives from " << host;
  }
  TestDb db{"fleet_sim"};
  ServerProcess server{db.name()};
};

TEST_F(FleetSimTest, LinesOnLoopbackIgnoreAnyoneButTheServer) {
  FleetProcess fleet(server, {"--lines", "2", "--create", "--rate", "0", "--keepalive", "1"});
  const auto sockets = line_sockets(fleet, 2);
  for (const auto& s : sockets) EXPECT_EQ(s.address, "127.0.0.1");

  // Keepalive answers, acknowledgements and send-dialogue datagrams from
  // other hosts, and from another port of the server's host.
  UdpPeer elsewhere("127.0.0.2"), same_host;
  int junk = 0;
  for (const auto& s : sockets) {
    for (int i = 0; i < 50; ++i) {
      for (UdpPeer* p : {&elsewhere, &same_host}) {
        p->send(s.port, "reg:1;status:200;v:1;");
        p->send(s.port, "MSG " + std::to_string(1000 + i) + " 2 hi");
        junk += 2;
      }
    }
  }
  wait_keepalives_answered("127.0.0.1");
  wait_drained(fleet);
  fleet.stop();
  EXPECT_EQ(fleet.figure("ignored "), junk) << fleet.summary();
  EXPECT_GE(fleet.figure("answered "), 1) << fleet.summary();
  EXPECT_LE(fleet.figure("answered "), fleet.figure("keepalives ")) << fleet.summary();
  EXPECT_EQ(fleet.figure("MSG "), 0) << fleet.summary();
  EXPECT_FALSE(elsewhere.recv(50));  // no answer to a stranger's MSG
}

TEST_F(FleetSimTest, BindPlacesTheLinesOnTheGivenAddress) {
  FleetProcess fleet(server, {"--lines", "1", "--create", "--rate", "0", "--keepalive", "1",
                              "--bind", "127.0.0.3"});
  const auto sockets = line_sockets(fleet, 1);
  ASSERT_EQ(sockets.size(), 1u);
  EXPECT_EQ(sockets[0].address, "127.0.0.3");
  // Its keepalives come from there and are answered there.
  wait_keepalives_answered("127.0.0.3");
  fleet.stop();
  EXPECT_GE(fleet.figure("answered "), 1) << fleet.summary();
  EXPECT_EQ(fleet.figure("ignored "), 0) << fleet.summary();
}

}  // namespace
}  // namespace zovezeri::testing
