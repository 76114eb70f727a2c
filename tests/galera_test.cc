// The real binary on a three-node Galera cluster (scripts/galera-local, on
// loopback ports of its own): the database node the server uses is killed
// while SMS arrive and a prepared job runs, and comes back later. The server
// moves to the next node by itself; nothing acknowledged is lost or stored
// twice, and every destination ends.
//
// Skipped where the cluster cannot start (no galera-4, no `mysql` user) and
// in the sanitizer build, where three database nodes and the server under
// AddressSanitizer do not fit the time of a test run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/fleet_process.h"
#include "support/server_process.h"
#include "support/test_db.h"
#include "support/udp_peer.h"

namespace zovezeri::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Steady = std::chrono::steady_clock;

// Three nodes in a folder of this test; ports apart from the script's
// defaults, so a cluster an operator runs with them is left alone.
class LocalCluster {
 public:
  LocalCluster() {
    char tmpl[] = "/tmp/zovezeri-galera-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = tmpl;
  }
  ~LocalCluster() {
    script("stop");
    system(("rm -rf '" + dir_ + "'").c_str());
  }
  // Starts the nodes that are not running (all, the first time); false with
  // the script's output in `why` when it fails.
  bool start(std::string* why) {
    if (script("start") == 0) return true;
    std::ifstream in(dir_ + "/script.out");
    std::stringstream ss;
    ss << in.rdbuf();
    *why = ss.str();
    return false;
  }
  void kill(int node) { script("kill", std::to_string(node)); }
  std::string dbhost() const {
    std::string h;
    for (int n = 1; n <= 3; ++n) h += (n > 1 ? "," : "") + std::string("127.0.0.1:") + std::to_string(kPortBase + n);
    return h;
  }
  std::string socket(int node) const { return dir_ + "/node" + std::to_string(node) + "/mysqld.sock"; }

 private:
  static constexpr int kPortBase = 33160;
  static constexpr int kGcommBase = 4667;
  int script(const std::string& cmd, const std::string& arg = "") {
    const std::string line = "GALERA_PORT_BASE=" + std::to_string(kPortBase) +
                             " GALERA_GCOMM_BASE=" + std::to_string(kGcommBase) + " " +
                             ZOVEZERI_SOURCE_DIR + "/scripts/galera-local " + cmd + " '" + dir_ +
                             "' " + arg + " >'" + dir_ + "/script.out' 2>&1";
    return system(line.c_str());
  }
  std::string dir_;
};

// MYSQL_UNIX_PORT for this test's own connections while it lives.
class EnvScope {
 public:
  EnvScope(const char* name, const std::string& value) : name_(name) {
    const char* old = getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~EnvScope() {
    if (had_) {
      setenv(name_, old_.c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  bool had_ = false;
  std::string old_;
};


TEST(GaleraTest, NodeLostUnderReceivedSmsAndAJobLosesNothing) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the Galera cluster test runs in the normal build only";
#endif
  LocalCluster cluster;
  std::string why;
  if (!cluster.start(&why)) GTEST_SKIP() << "no local Galera cluster can start here:\n" << why;
  // The test reads and checks rows on node 3, which stays up.
  EnvScope sock("MYSQL_UNIX_PORT", cluster.socket(3));
  TestDb db("galera");
  db.exec("insert into prov (id,prov,inter,local) values (1,'P1','+33','0'),(2,'P2','+33','0')");
  // Ids given: the cluster hands out auto-increment ids by node.
  db.exec("insert into message (id,type,msg,prov,mivoid,`over`,time) values "
          "(1,100,'cluster job \xF0\x9F\x98\x80',1,0,0,now())");
  std::string sends = "insert into sends (messageid,telnum) values ";
  for (int i = 0; i < 1000; ++i) {
    sends += std::string(i ? "," : "") + "(1,'06" + std::to_string(30000000 + i) + "')";
  }
  db.exec(sends);

  ServerProcess server(db.name());
  server.set_dbhost(cluster.dbhost());  // node 1 first: the one it will lose
  server.start();
  ASSERT_TRUE(server.wait_serving(20000)) << server.stderr_text();
  const pid_t worker = server.worker_pid();

  // The job's lines (provider 1) and the lines that send SMS (provider 2,
  // never chosen for the job) as two fleets.
  FleetProcess job_lines(server, {"--lines", "10", "--prefix", "tx", "--create", "--provider", "1",
                                  "--rate", "0", "--keepalive", "2", "--duration", "600"},
                         "-job");
  std::this_thread::sleep_for(seconds(2));
  {
    UdpPeer web;
    web.send(server.port(), "CRON2");
    ASSERT_EQ(web.recv(5000).value_or("-"), "OK");
  }
  FleetProcess sms_lines(server, {"--lines", "10", "--prefix", "rx", "--create", "--provider", "2",
                                  "--count", "2000", "--rate", "100", "--resend", "1",
                                  "--keepalive", "2"});

  std::this_thread::sleep_for(seconds(6));
  cluster.kill(1);
  std::this_thread::sleep_for(seconds(8));
  ASSERT_TRUE(cluster.start(&why)) << why;  // node 1 rejoins

  ASSERT_TRUE(sms_lines.wait(seconds(240))) << sms_lines.summary();
  const std::vector<std::string> acked = sms_lines.acked();
  EXPECT_EQ(acked.size(), 2000u) << sms_lines.summary();
  std::map<std::string, int> stored = db.stored_tags();
  int duplicates = 0;
  for (const std::string& tag : acked) {
    EXPECT_GE(stored[tag], 1) << tag << " acknowledged but not stored";
    duplicates += stored[tag] > 1 ? stored[tag] - 1 : 0;
  }
  EXPECT_EQ(duplicates, 0);
  EXPECT_EQ(db.count("receive"), static_cast<long>(acked.size()));

  const std::string open = "select count(*) from sends where `over`=0 and error_no is null";
  EXPECT_TRUE(db.wait_zero(open, 300)) << db.scalar(open) << " destinations still open\n"
                                                 << job_lines.summary();
  EXPECT_EQ(db.scalar("select count(*) from sends where `over`=1 and (mivoid=0 or sms_no=0)"), "0");
  EXPECT_TRUE(db.wait_zero("select count(*) from message where `over`<>2", 60));

  // The same worker all along, and it did move to another node.
  EXPECT_EQ(server.worker_pid(), worker);
  EXPECT_EQ(server.stderr_text().find("child exit"), std::string::npos);
  EXPECT_NE(server.stderr_text().find("database connection moved to"), std::string::npos);
  if (HasFailure()) {
    // What the database layer said, for the reader of a failure.
    std::istringstream log(server.stderr_text());
    std::string line;
    while (std::getline(log, line)) {
      if (line.find("mysql error") != std::string::npos || line.find("database") == 0) {
        std::cerr << line.substr(0, 400) << "\n";
      }
    }
  }
}

}  // namespace
}  // namespace zovezeri::testing
