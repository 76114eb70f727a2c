// Two instances of the real binary on one three-node Galera cluster
// (scripts/galera-local, on loopback ports of its own), each with its own
// fleet: received SMS on both, a prepared job shared by both and a running
// scheduled job, while one fault strikes: a node killed, a node frozen for
// 60 s, an instance killed, an instance frozen for 45 s while its fleet moves
// to the other, a rolling restart of both, and one instance's clock 40 s
// behind. Every acknowledged SMS is stored once, every destination ends,
// every job closes, an SMS goes twice only where its destination was in
// flight at an instance that stopped, and no instance stalls beyond 15 s.
// The scenarios share one cluster; each prints its counts.
//
// Skipped where the cluster cannot start (no galera-4, no `mysql` user) and
// in the sanitizer build, where three database nodes and the server under
// AddressSanitizer do not fit the time of a test run.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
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
  // SIGSTOP or SIGCONT to a node's server.
  void signal(int node, int sig) {
    std::ifstream in(dir_ + "/node" + std::to_string(node) + "/mysqld.pid");
    pid_t pid = 0;
    if (in >> pid && pid > 0) ::kill(pid, sig);
  }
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


// The body of an HTTP GET to 127.0.0.1:port ("" when it cannot be had
// within 3 s).
std::string http_get(int port, const std::string& path) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  const timeval limit{3, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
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

// Polls each instance's metrics page twice a second; the longest time an
// instance went without answering, outside the times it was stopped on
// purpose (`away`).
class StallWatch {
 public:
  explicit StallWatch(std::vector<int> ports) : ports_(std::move(ports)), longest_(ports_.size()) {
    for (size_t i = 0; i < ports_.size(); ++i) away_.push_back(std::make_unique<std::atomic<bool>>(false));
    thread_ = std::thread([this] { run(); });
  }
  ~StallWatch() {
    stop_ = true;
    thread_.join();
  }
  void away(size_t i, bool on) { *away_[i] = on; }
  double longest(size_t i) const { return longest_[i]; }

 private:
  void run() {
    std::vector<Steady::time_point> last(ports_.size(), Steady::now());
    while (!stop_) {
      for (size_t i = 0; i < ports_.size(); ++i) {
        const bool answered = !http_get(ports_[i], "/metrics").empty();
        const auto now = Steady::now();
        if (answered || *away_[i]) {
          last[i] = now;
        } else {
          const double gap = std::chrono::duration<double>(now - last[i]).count();
          if (gap > longest_[i]) longest_[i] = gap;
        }
      }
      std::this_thread::sleep_for(milliseconds(500));
    }
  }
  std::vector<int> ports_;
  std::vector<double> longest_;
  std::vector<std::unique_ptr<std::atomic<bool>>> away_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

enum class Fault { kNodeKilled, kNodeFrozen, kInstanceKilled, kInstanceFrozen, kRollingRestart, kClockBehind };

class GaleraFaults : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
#if !defined(__SANITIZE_ADDRESS__)
    cluster_ = new LocalCluster;
    if (!cluster_->start(&why_)) {
      delete cluster_;
      cluster_ = nullptr;
    }
#endif
  }
  static void TearDownTestSuite() {
    delete cluster_;
    cluster_ = nullptr;
  }
  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the Galera cluster test runs in the normal build only";
#endif
    if (cluster_ == nullptr) GTEST_SKIP() << "no local Galera cluster can start here:\n" << why_;
    std::string why;
    ASSERT_TRUE(cluster_->start(&why)) << why;  // every node up before the next scenario
  }
  void run(const std::string& name, Fault fault);

  static LocalCluster* cluster_;
  static std::string why_;
};
LocalCluster* GaleraFaults::cluster_ = nullptr;
std::string GaleraFaults::why_;

constexpr int kPrepared = 600;   // destinations of the shared prepared job
constexpr int kScheduled = 150;  // numbers of the running scheduled job
constexpr int kReceived = 300;   // SMS each instance's receiving fleet sends

void GaleraFaults::run(const std::string& name, Fault fault) {
  LocalCluster& cluster = *cluster_;
  // The test reads and checks rows on node 3, which no fault touches.
  EnvScope sock("MYSQL_UNIX_PORT", cluster.socket(3));
  TestDb db("g_" + name);
  db.exec("insert into prov (id,prov,inter,local) values (1,'P1','+33','0'),(2,'P2','+33','0')");
  db.exec("insert into message (id,type,msg,prov,mivoid,`over`,time) values (1,100,'shared job "
          "\xF0\x9F\x98\x80',1,0,0,now())");
  std::string sends = "insert into sends (messageid,telnum) values ";
  for (int i = 0; i < kPrepared; ++i) {
    sends += std::string(i ? "," : "") + "(1,'06" + std::to_string(30000000 + i) + "')";
  }
  db.exec(sends);
  std::string tel;
  for (int i = 0; i < kScheduled; ++i) tel += (i ? "," : "") + std::to_string(611000000 + i);
  db.exec("insert into message (id,type,msg,prov,tel,crontime) values (2,3,'scheduled','P1','" +
          tel + "',unix_timestamp()+6)");

  std::map<std::string, std::string> env_a;
  if (fault == Fault::kClockBehind) {
    env_a["LD_PRELOAD"] = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";
    env_a["FAKETIME"] = "-40s";
    env_a["FAKETIME_DONT_FAKE_MONOTONIC"] = "1";
    env_a["FAKETIME_DONT_RESET"] = "1";
  }
  ServerProcess a(db.name(), env_a), b(db.name());
  a.set_dbhost(cluster.dbhost());  // node 1 first: the one the node faults strike
  b.set_dbhost(cluster.dbhost().substr(cluster.dbhost().find(',') + 1) + "," +
               cluster.dbhost().substr(0, cluster.dbhost().find(',')));
  a.set_setting("$instance", "a");
  b.set_setting("$instance", "b");
  a.set_setting("$peers", "127.0.0.1:" + std::to_string(b.port()));
  b.set_setting("$peers", "127.0.0.1:" + std::to_string(a.port()));
  const int metrics_a = free_tcp_port(), metrics_b = free_tcp_port();
  a.set_setting("$metricsport", std::to_string(metrics_a));
  b.set_setting("$metricsport", std::to_string(metrics_b));
  a.start();
  b.start();
  ASSERT_TRUE(a.wait_serving(20000)) << a.stderr_text();
  ASSERT_TRUE(b.wait_serving(20000)) << b.stderr_text();
  StallWatch stalls({metrics_a, metrics_b});

  // Each instance's job lines (provider 1) and receiving lines (provider 2).
  // A send answered by silence now and then keeps the jobs running through
  // the fault.
  const std::string to_b = std::to_string(b.port());
  const std::vector<std::string> job = {"--provider", "1", "--rate", "0", "--keepalive", "2",
                                        "--duration", "900", "--silent", "10", "--create"};
  auto with = [](std::vector<std::string> v, std::vector<std::string> more) {
    v.insert(v.end(), more.begin(), more.end());
    return v;
  };
  FleetProcess ja(a, with(job, {"--lines", "10", "--prefix", "ta", "--move-port", to_b}), "-ja");
  FleetProcess jb(b, with(job, {"--lines", "10", "--prefix", "tb"}), "-jb");
  std::this_thread::sleep_for(seconds(2));
  {
    UdpPeer web;  // one web command, to one instance: it passes it on
    web.send(a.port(), "CRON2");
    ASSERT_EQ(web.recv(5000).value_or("-"), "OK");
  }
  const std::vector<std::string> rx = {"--provider", "2", "--count", std::to_string(kReceived),
                                       "--rate", "30", "--resend", "1", "--keepalive", "2",
                                       "--create", "--lines", "5"};
  FleetProcess ra(a, with(rx, {"--prefix", "ra", "--move-port", to_b}), "-ra");
  FleetProcess rb(b, with(rx, {"--prefix", "rb"}), "-rb");
  std::this_thread::sleep_for(seconds(8));  // the scheduled job is running
  const std::string running = db.scalar("select group_concat(id,':',`over`,':',instance) from message");

  std::string why;
  const auto move_a = [&] {
    ja.signal(SIGUSR1);
    ra.signal(SIGUSR1);
  };
  switch (fault) {
    case Fault::kNodeKilled:
      cluster.kill(1);
      std::this_thread::sleep_for(seconds(8));
      ASSERT_TRUE(cluster.start(&why)) << why;
      break;
    case Fault::kNodeFrozen:
      cluster.signal(1, SIGSTOP);
      std::this_thread::sleep_for(seconds(60));
      cluster.signal(1, SIGCONT);
      break;
    case Fault::kInstanceKilled:
      stalls.away(0, true);
      a.stop();
      move_a();
      break;
    case Fault::kInstanceFrozen: {
      stalls.away(0, true);
      const pid_t sup = a.supervisor_pid(), worker = a.worker_pid();
      kill(sup, SIGSTOP);
      kill(worker, SIGSTOP);
      move_a();
      std::this_thread::sleep_for(seconds(45));
      kill(worker, SIGCONT);
      kill(sup, SIGCONT);
      // It finds out it was taken over and starts again as after a restart.
      EXPECT_TRUE(a.wait_stderr("taken over after", 20000)) << a.stderr_text().substr(0, 3000);
      EXPECT_TRUE(a.wait_serving(20000));
      stalls.away(0, false);
      break;
    }
    case Fault::kRollingRestart:
      for (int i = 0; i < 2; ++i) {
        ServerProcess& s = i == 0 ? a : b;
        stalls.away(i, true);
        EXPECT_TRUE(s.terminate(20000)) << "instance " << i << " did not stop by itself";
        s.start();
        EXPECT_TRUE(s.wait_serving(20000));
        std::this_thread::sleep_for(seconds(2));
        stalls.away(i, false);
        std::this_thread::sleep_for(seconds(5));
      }
      break;
    case Fault::kClockBehind:
      std::this_thread::sleep_for(seconds(40));  // long enough for a wrong take-over
      break;
  }

  // Every acknowledged SMS stored once.
  ASSERT_TRUE(ra.wait(seconds(240))) << ra.summary();
  ASSERT_TRUE(rb.wait(seconds(240))) << rb.summary();
  std::vector<std::string> acked = ra.acked();
  for (const std::string& t : rb.acked()) acked.push_back(t);
  EXPECT_EQ(acked.size(), 2u * kReceived) << ra.summary() << "\n" << rb.summary();
  const TestDb::StoredCheck stored = db.check_stored(acked);
  EXPECT_EQ(stored.missing, std::vector<std::string>{}) << "acknowledged but not stored";
  EXPECT_EQ(stored.duplicates, 0);
  EXPECT_EQ(db.count("receive"), static_cast<long>(acked.size()));

  // Every destination ends, every job closes.
  const std::string open = "select count(*) from sends where `over`=0 and error_no is null";
  EXPECT_TRUE(db.wait_zero(open, 300)) << db.scalar(open) << " destinations still open\n"
                                       << ja.summary() << "\n" << jb.summary();
  EXPECT_TRUE(db.wait_zero("select count(*) from message where `over`<>2", 120))
      << db.scalar("select group_concat(id,':',`over`,':',instance) from message");
  EXPECT_EQ(db.scalar("select count(*) from sends where messageid=2"), std::to_string(kScheduled));
  const long failed = std::stol(db.scalar("select count(*) from sends where error_no is not null"));

  // SMS sent twice: only where the destination was in flight at an instance
  // that stopped (taken over, or resent after a restart).
  std::map<long, int> times;
  for (FleetProcess* f : {&ja, &jb}) {
    for (long id : f->sent()) ++times[id];
  }
  long twice = 0;
  for (const auto& [id, n] : times) twice += n > 1 ? n - 1 : 0;
  long in_flight = 0, takeovers = 0;
  for (int port : {metrics_a, metrics_b}) {
    const std::string page = http_get(port, "/metrics");
    takeovers += std::max(0L, metric(page, "zovezeri_takeovers_total"));
    in_flight += std::max(0L, metric(page, "zovezeri_takeovers_total")) +
                 std::max(0L, metric(page, "zovezeri_resent_after_restart_total"));
  }
  // A take-over's count is in the survivor's log as well (the page of an
  // instance killed for good is gone with it).
  const bool may_go_twice = fault == Fault::kInstanceKilled || fault == Fault::kInstanceFrozen;
  if (may_go_twice) {
    EXPECT_LE(twice, in_flight);
  } else {
    EXPECT_EQ(twice, 0) << "SMS sent twice without a stopped instance";
    EXPECT_EQ(takeovers, 0) << "a live instance was taken over";
  }
  // No instance stalled longer than 15 s.
  EXPECT_LE(stalls.longest(0), 15.0);
  EXPECT_LE(stalls.longest(1), 15.0);
  ja.stop();
  jb.stop();
  std::cerr << name << ": " << acked.size() << " SMS acknowledged, " << db.count("receive")
            << " stored, " << stored.duplicates << " stored twice; " << times.size()
            << " destinations sent, " << failed << " failed, " << twice
            << " SMS sent twice (in flight at a stopped instance: " << in_flight
            << "); takeovers " << takeovers << "; longest stall a " << stalls.longest(0)
            << " s, b " << stalls.longest(1) << " s; jobs at the fault " << running << "\n";
  if (HasFailure()) {
    for (ServerProcess* s : {&a, &b}) {
      std::istringstream log(s->stderr_text());
      for (std::string line; std::getline(log, line);) {
        if (line.find("database") != std::string::npos || line.find("instance") != std::string::npos ||
            line.find("taken") != std::string::npos || line.find("stopp") != std::string::npos) {
          std::cerr << (s == &a ? "a: " : "b: ") << line.substr(0, 300) << "\n";
        }
      }
    }
  }
  if (fault == Fault::kNodeFrozen) {
    // Once node 1 is back and synced, "a" returns to it.
    EXPECT_TRUE(a.wait_stderr("database connection moved back to", 70000));
  }
}

TEST_F(GaleraFaults, NodeKilled) { run("node_killed", Fault::kNodeKilled); }
TEST_F(GaleraFaults, NodeFrozenFor60Seconds) { run("node_frozen", Fault::kNodeFrozen); }
TEST_F(GaleraFaults, InstanceKilled) { run("instance_killed", Fault::kInstanceKilled); }
TEST_F(GaleraFaults, InstanceFrozenFor45SecondsWhileItsFleetMoves) {
  run("instance_frozen", Fault::kInstanceFrozen);
}
TEST_F(GaleraFaults, RollingRestartOfBothInstances) { run("rolling_restart", Fault::kRollingRestart); }
TEST_F(GaleraFaults, OneInstanceClock40SecondsBehind) { run("clock_behind", Fault::kClockBehind); }

}  // namespace
}  // namespace zovezeri::testing
