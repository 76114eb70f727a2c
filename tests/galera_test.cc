// The real binary on a three-node Galera cluster (scripts/galera-local, on
// loopback ports of its own): the database node the server uses is killed
// while SMS arrive and a prepared job runs, and comes back later. The server
// moves to the next node by itself; nothing acknowledged is lost or stored
// twice, and every destination ends.
//
// Skipped where the cluster cannot start (no galera-4, no `mysql` user) and
// in the sanitizer build, where three database nodes and the server under
// AddressSanitizer do not fit the time of a test run.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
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
    if (system(("rm -rf '" + dir_ + "'").c_str()) != 0) perror("rm");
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


// The body of an HTTP GET to 127.0.0.1:port ("" when it cannot be had).
std::string http_get(int port, const std::string& path) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  std::string out;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string req = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
      char buf[4096];
      ssize_t n;
      while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  const size_t body = out.find("\r\n\r\n");
  return body == std::string::npos ? "" : out.substr(body + 4);
}

// The value of a sample line "<name> <value>" of a metrics page; -1 when absent.
long metric(const std::string& page, const std::string& name) {
  std::istringstream in(page);
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, name.size() + 1, name + " ") == 0) return atol(line.c_str() + name.size() + 1);
  }
  return -1;
}

// Providers 1 and 2, and job 1: type 100, provider 1, 1,000 destinations.
// Ids given: the cluster hands out auto-increment ids by node.
void prepared_job(TestDb& db, const std::string& text) {
  db.exec("insert into prov (id,prov,inter,local) values (1,'P1','+33','0'),(2,'P2','+33','0')");
  db.exec("insert into message (id,type,msg,prov,mivoid,`over`,time) values (1,100,'" +
          db.esc(text) + "',1,0,0,now())");
  std::string sends = "insert into sends (messageid,telnum) values ";
  for (int i = 0; i < 1000; ++i) {
    sends += std::string(i ? "," : "") + "(1,'06" + std::to_string(30000000 + i) + "')";
  }
  db.exec(sends);
}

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
  prepared_job(db, "cluster job \xF0\x9F\x98\x80");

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
  const TestDb::StoredCheck stored = db.check_stored(acked);
  EXPECT_EQ(stored.missing, std::vector<std::string>{}) << "acknowledged but not stored";
  EXPECT_EQ(stored.duplicates, 0);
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


// Two instances on the cluster, the fleet split between them: received SMS,
// a prepared job and a scheduled job run while one instance is killed for
// good and its lines move to the other. The survivor takes over what the
// dead one held; nothing acknowledged is lost or stored twice, every
// destination and job ends, and no destination is sent twice beyond the
// counted take-overs.
TEST(GaleraTest, InstanceLostItsLinesAndWorkMoveToTheOther) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the Galera cluster test runs in the normal build only";
#endif
  LocalCluster cluster;
  std::string why;
  if (!cluster.start(&why)) GTEST_SKIP() << "no local Galera cluster can start here:\n" << why;
  EnvScope sock("MYSQL_UNIX_PORT", cluster.socket(3));
  TestDb db("instances");
  prepared_job(db, "shared job");
  // A scheduled job of 200 numbers, due once the lines are in.
  std::string tel;
  for (int i = 0; i < 200; ++i) tel += (i ? "," : "") + std::to_string(611000000 + i);
  db.exec("insert into message (id,type,msg,prov,tel,crontime) values (2,3,'scheduled','P1','" +
          tel + "',unix_timestamp()+8)");

  ServerProcess a(db.name()), b(db.name());
  a.set_dbhost(cluster.dbhost());
  b.set_dbhost(cluster.dbhost());
  a.set_setting("$instance", "a");
  b.set_setting("$instance", "b");
  a.set_setting("$peers", "127.0.0.1:" + std::to_string(b.port()));
  b.set_setting("$peers", "127.0.0.1:" + std::to_string(a.port()));
  const int metrics_b = free_tcp_port();
  b.set_setting("$metricsport", std::to_string(metrics_b));
  a.start();
  b.start();
  ASSERT_TRUE(a.wait_serving(20000)) << a.stderr_text();
  ASSERT_TRUE(b.wait_serving(20000)) << b.stderr_text();

  const std::string to_b = std::to_string(b.port());
  FleetProcess job_a(a, {"--lines", "5", "--prefix", "ta", "--create", "--provider", "1", "--rate",
                         "0", "--keepalive", "2", "--duration", "600", "--move-port", to_b},
                     "-ja");
  FleetProcess job_b(b, {"--lines", "5", "--prefix", "tb", "--create", "--provider", "1", "--rate",
                         "0", "--keepalive", "2", "--duration", "600"},
                     "-jb");
  std::this_thread::sleep_for(seconds(2));
  {
    // One web command, to one instance: it passes it on to the other.
    UdpPeer web;
    web.send(a.port(), "CRON2");
    ASSERT_EQ(web.recv(5000).value_or("-"), "OK");
  }
  FleetProcess rx_a(a, {"--lines", "5", "--prefix", "ra", "--create", "--provider", "2", "--count",
                        "1000", "--rate", "60", "--resend", "1", "--keepalive", "2", "--move-port",
                        to_b},
                    "-ra");
  FleetProcess rx_b(b, {"--lines", "5", "--prefix", "rb", "--create", "--provider", "2", "--count",
                        "1000", "--rate", "60", "--resend", "1", "--keepalive", "2"},
                    "-rb");

  // Killed for good while the job runs.
  std::this_thread::sleep_for(milliseconds(1500));
  ASSERT_TRUE(db.wait_zero("select 20-count(*) from mivo", 20)) << "the fleets' lines are missing";
  a.stop();
  job_a.signal(SIGUSR1);
  rx_a.signal(SIGUSR1);

  ASSERT_TRUE(rx_a.wait(seconds(240))) << rx_a.summary();
  ASSERT_TRUE(rx_b.wait(seconds(240))) << rx_b.summary();
  std::vector<std::string> acked = rx_a.acked();
  for (const std::string& t : rx_b.acked()) acked.push_back(t);
  EXPECT_EQ(acked.size(), 2000u) << rx_a.summary() << "\n" << rx_b.summary();
  const TestDb::StoredCheck stored = db.check_stored(acked);
  EXPECT_EQ(stored.missing, std::vector<std::string>{}) << "acknowledged but not stored";
  EXPECT_EQ(stored.duplicates, 0);
  EXPECT_EQ(db.count("receive"), static_cast<long>(acked.size()));

  const std::string open = "select count(*) from sends where `over`=0 and error_no is null";
  EXPECT_TRUE(db.wait_zero(open, 300)) << db.scalar(open) << " destinations still open\n"
                                       << job_a.summary() << "\n" << job_b.summary();
  EXPECT_TRUE(db.wait_zero("select count(*) from message where `over`<>2", 120))
      << db.scalar("select group_concat(id,':',`over`,':',instance) from message");
  EXPECT_EQ(db.scalar("select count(*) from sends where messageid=2"), "200");
  EXPECT_EQ(db.scalar("select count(*) from sends where `over`=1 and (mivoid=0 or sms_no=0)"), "0");
  // The lines of "a" are now held by "b".
  EXPECT_EQ(db.scalar("select count(*) from mivo where alive=1 and instance<>'b'"), "0");

  // The survivor named the dead instance and counted what it took over.
  ASSERT_TRUE(b.wait_stderr("instance a silent", 60000));
  const std::string err = b.stderr_text();
  const size_t at = err.find("instance a silent for more than 30 s: ");
  const long takeovers = atol(err.c_str() + at + strlen("instance a silent for more than 30 s: "));
  const std::string metrics = http_get(metrics_b, "/metrics");
  EXPECT_EQ(metric(metrics, "zovezeri_takeovers_total"), takeovers) << metrics.substr(0, 2000);
  // A SEND sent again for want of an answer is answered again by the
  // simulator: such a resend counts as one more OK, not as an SMS.
  const long resends = metric(metrics, "zovezeri_send_resends_total{path=\"engine\"}") +
                       metric(metrics, "zovezeri_send_resends_total{path=\"dialogue\"}");
  job_a.stop();
  job_b.stop();
  // Every OK a gateway gave is one SMS sent: beyond one per destination,
  // only the destinations taken over may have been sent twice.
  const long ok = job_a.figure(" OK ") + job_b.figure(" OK ");
  const long destinations = 1200;
  EXPECT_GE(ok, destinations) << job_a.summary() << "\n" << job_b.summary() << "\nfailed: "
                              << db.scalar("select group_concat(id,':',messageid,':',error_no,':',"
                                           "mivoid) from sends where error_no is not null");
  EXPECT_LE(ok - destinations, takeovers + resends)
      << job_a.summary() << "\n" << job_b.summary();
  std::cerr << "instance lost: " << takeovers << " destinations taken over, " << ok - destinations
            << " OKs beyond one per destination, " << resends << " dialogue resends\n";
}

}  // namespace
}  // namespace zovezeri::testing
