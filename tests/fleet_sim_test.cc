// The fleet simulator as an operator runs it against the real server: its
// lines sit on loopback unless told otherwise, datagrams that do not come
// from the server are not taken for the server's answers, and the fleet
// moves to another server when told to, taking its unacknowledged reports.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <fstream>
#include <map>
#include <optional>
#include <set>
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

// The bytes waiting to be read in the fleet's socket on `port`.
long queued_at(const FleetProcess& fleet, int port) {
  for (const auto& s : fleet.udp_sockets()) {
    if (s.port == port) return s.queued;
  }
  return -1;
}

// Kills the supervisor and worker of `server` alone: with two servers
// started by this process, its supervisor is the child that runs in the
// server's folder.
void kill_server(const ServerProcess& server) {
  DIR* d = opendir("/proc");
  ASSERT_NE(d, nullptr);
  pid_t supervisor = -1;
  while (dirent* e = readdir(d)) {
    const pid_t pid = atoi(e->d_name);
    if (pid <= 0) continue;
    const std::string proc = "/proc/" + std::to_string(pid);
    char cwd[PATH_MAX];
    const ssize_t n = readlink((proc + "/cwd").c_str(), cwd, sizeof cwd - 1);
    if (n <= 0 || std::string(cwd, n) != server.dir()) continue;
    // "pid (comm) state ppid ..."
    std::ifstream stat(proc + "/stat");
    std::string text;
    std::getline(stat, text);
    const size_t close = text.rfind(')');
    if (close != std::string::npos && text.find("(zovezeri)") != std::string::npos &&
        atoi(text.c_str() + close + 4) == getpid()) {
      supervisor = pid;
    }
  }
  closedir(d);
  ASSERT_GT(supervisor, 0) << "no supervisor runs in " << server.dir();
  const std::optional<pid_t> worker = child_named(supervisor, "zovezeri");
  ASSERT_EQ(kill(supervisor, SIGKILL), 0);
  waitpid(supervisor, nullptr, 0);
  if (worker) {
    kill(*worker, SIGKILL);
    // The orphaned worker comes to this process.
    for (int i = 0; i < 200 && waitpid(*worker, nullptr, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(milliseconds(10));
  }
}

// The fleet simulator among this process's children.
pid_t fleet_pid() {
  const std::optional<pid_t> pid = child_named(getpid(), "fleet_sim");
  return pid ? *pid : -1;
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

// Two stand-in servers: a report the first never acknowledged goes to the
// second with its number when the fleet moves (told by SIGUSR1, or after
// --move-after), with a keepalive before it; after the move only the second
// server is heard. The second may sit on another address (--move-server).
TEST_F(FleetSimTest, MovesToAnotherServerWithItsUnacknowledgedReports) {
  const struct {
    const char* name;
    const char* address;       // the second server's
    std::vector<std::string> options;
    bool signal;
  } cases[] = {
      {"signal", "127.0.0.1", {}, true},
      {"after", "127.0.0.2", {"--move-server", "127.0.0.2", "--move-after", "2"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UdpPeer old_server, new_server(c.address);
    std::vector<std::string> args = {"--lines", "1", "--rate", "5", "--count", "1",
                                     "--keepalive", "600", "--resend", "600", "--run", "t",
                                     "--port", std::to_string(old_server.port()),
                                     "--move-port", std::to_string(new_server.port())};
    args.insert(args.end(), c.options.begin(), c.options.end());
    FleetProcess fleet(server, args, c.name);
    // The fleet inherits the stand-ins' sockets: its line's is the third.
    FleetProcess::UdpSocket line;
    for (const auto& s : line_sockets(fleet, 3)) {
      if (s.port != old_server.port() && s.port != new_server.port()) line = s;
    }
    ASSERT_NE(line.port, 0);
    std::optional<std::string> report;
    for (int i = 0; i < 3 && !report; ++i) {
      std::optional<std::string> d = old_server.recv(5000);
      ASSERT_TRUE(d);
      if (d->rfind("RECEIVE:", 0) == 0) report = d;
    }
    ASSERT_TRUE(report);
    ASSERT_NE(report->find(";msg:#sim001-1.t "), std::string::npos) << *report;
    EXPECT_FALSE(new_server.recv(100));  // nothing there before the move

    if (c.signal) {
      ASSERT_EQ(kill(fleet_pid(), SIGUSR1), 0);
    }
    std::optional<std::string> keepalive = new_server.recv(5000);
    ASSERT_TRUE(keepalive);
    EXPECT_EQ(keepalive->rfind("req:", 0), 0u) << *keepalive;
    EXPECT_NE(keepalive->find(";id:sim001;pass:pw001;"), std::string::npos) << *keepalive;
    EXPECT_EQ(new_server.recv(5000), report);  // the same datagram, its number too
    EXPECT_FALSE(old_server.recv(100));

    // The old server's acknowledgement is a stranger's now; the new one's
    // ends the run.
    const std::string number = report->substr(8, report->find(';') - 8);
    old_server.send(line.port, "RECEIVE " + number + " OK");
    for (int i = 0; i < 200 && queued_at(fleet, line.port) != 0; ++i)
      std::this_thread::sleep_for(milliseconds(50));
    ASSERT_EQ(queued_at(fleet, line.port), 0);
    new_server.send(line.port, "RECEIVE " + number + " OK");
    ASSERT_TRUE(fleet.wait(seconds(10))) << fleet.summary();
    EXPECT_EQ(fleet.acked(), std::vector<std::string>{"#sim001-1.t"});
    EXPECT_EQ(fleet.figure("ignored "), 1) << fleet.summary();
    EXPECT_NE(fleet.summary().find(" | moved to " + std::string(c.address) + ":" +
                                   std::to_string(new_server.port()) + " after "),
              std::string::npos)
        << fleet.summary();
    EXPECT_EQ(fleet.figure("reports resent there "), 1) << fleet.summary();
  }
}

// Two servers on one database; the first is killed in the middle of a run
// and the fleet moves to the second: the second takes the keepalives and the
// reports from then on, and every acknowledged SMS is stored.
TEST_F(FleetSimTest, MovesToTheSurvivingServerAndLosesNothing) {
  // Both servers know the lines from their start.
  for (int i = 1; i <= 4; ++i) {
    db.exec("insert into mivo (name,password,num,provider,imsi) values ('sim00" +
            std::to_string(i) + "','pw00" + std::to_string(i) + "','336100000" +
            std::to_string(i) + "',1,'2080100000000" + std::to_string(i) + "')");
  }
  ServerProcess second(db.name());
  second.start();
  ASSERT_TRUE(second.wait_serving(10000)) << second.stderr_text();
  FleetProcess fleet(server, {"--lines", "4", "--create", "--rate", "40", "--keepalive", "1",
                              "--resend", "600", "--move-port", std::to_string(second.port())});
  ASSERT_TRUE(db.wait_zero("select count(*)<40 from receive", 20)) << fleet.summary();

  kill_server(server);
  ASSERT_FALSE(server.wait_serving(300));
  const std::string killed_at = db.scalar("select unix_timestamp()");
  const std::string last_before = db.scalar("select max(id) from receive");
  ASSERT_EQ(kill(fleet_pid(), SIGUSR1), 0);

  // Only the second server can store and answer now.
  EXPECT_TRUE(db.wait_zero("select count(*)<40 from receive where id>" + last_before, 20));
  EXPECT_TRUE(db.wait_zero("select count(*) from mivo where alive=0 or keepalive_time_t<=" +
                               killed_at,
                           20));
  fleet.stop();
  EXPECT_NE(fleet.summary().find(" | moved to 127.0.0.1:" + std::to_string(second.port())),
            std::string::npos)
      << fleet.summary();
  EXPECT_EQ(fleet.figure("refused "), 0) << fleet.summary();
  const std::vector<std::string> acked = fleet.acked();
  EXPECT_GE(static_cast<long>(acked.size()), 80) << fleet.summary();
  std::map<std::string, int> stored = db.stored_tags();
  for (const std::string& tag : acked) EXPECT_GE(stored[tag], 1) << tag << " acknowledged, not stored";
}

// A line's numbering starts again when its gateway restarts, as the
// simulator's does at every run: the second run's SMS come under the numbers
// of the first's, with other texts (each run has a name of its own in its
// tags), and every SMS of both runs is stored, once. Five SMS a line: the
// second run's numbers are those its lines gave last.
TEST_F(FleetSimTest, TwoRunsOnTheSameLinesStoreEverySmsOfBoth) {
  std::vector<std::string> runs[2];
  for (int run = 0; run < 2; ++run) {
    FleetProcess fleet(server, {"--lines", "20", "--create", "--count", "100", "--rate", "400",
                                "--resend", "1", "--keepalive", "600"},
                       "run" + std::to_string(run));
    ASSERT_TRUE(fleet.wait(seconds(60))) << fleet.summary();
    runs[run] = fleet.acked();
    EXPECT_EQ(runs[run].size(), 100u) << fleet.summary();
  }
  // The texts differ from run to run: no tag of the first run comes again.
  const std::set<std::string> first(runs[0].begin(), runs[0].end());
  for (const std::string& tag : runs[1]) EXPECT_EQ(first.count(tag), 0u) << tag;
  std::vector<std::string> both = runs[0];
  both.insert(both.end(), runs[1].begin(), runs[1].end());
  const TestDb::StoredCheck stored = db.check_stored(both);
  EXPECT_EQ(stored.missing, std::vector<std::string>{}) << "acknowledged but not stored";
  EXPECT_EQ(stored.duplicates, 0);
  EXPECT_EQ(db.count("receive"), 200);
}

}  // namespace
}  // namespace zovezeri::testing
