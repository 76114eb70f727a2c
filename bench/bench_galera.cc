// One server on one plain MariaDB (a), the same server on a three-node Galera
// cluster (b), and two instances on the cluster with the lines split between
// them (c), in one run: received SMS per second (RECEIVE datagrams, each
// answered before the next is sent; in (c) one sender per instance at once)
// and send-engine SMS per second (a type-100 job through 20 simulated lines
// that answer at once; in (c) ten lines on each instance, both engines
// sharing the job). Prints the rates and those of (b) and (c) as ratios of
// (a), and the claims the two engines of (c) lost to each other.
//
// The worker runs in this process on its own thread with the real clock and
// a real UDP socket; a no-op `php` is first on PATH.
//
//   eval "$(scripts/mariadb-local start /tmp/zdb)"
//   eval "$(GALERA_PORT_BASE=33060 scripts/galera-local start /tmp/zcluster | grep GALERA_)"
//   build/normal/bench_galera [seconds]
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/bench_util.h"
#include "support/test_db.h"
#include "support/udp_peer.h"

using namespace zovezeri;
using namespace zovezeri::testing;

namespace {

constexpr int kLines = 20;
constexpr int kDestinations = 2000;
const std::string kText = "Your parcel 4711 arrives today between 10:00 and 12:00. Reply STOP to opt out.";

std::string word(const std::string& s, int i) {
  std::istringstream in(s);
  std::string w;
  for (int k = 0; k <= i; ++k) in >> w;
  return w;
}

struct Rates {
  double receive = 0;
  double send = 0;
  long unanswered = 0;
  long sent = 0;    // RECEIVE sent
  long stored = 0;  // rows stored for them
  long unfinished = 0;
  uint64_t claims_lost = 0;  // (c): destination claims that found the row taken
  uint64_t claims_won = 0;
};

// The job's database: lines L1..L20, the job with its text; the
// destinations are written when the job starts.
void prepare(TestDb& db) {
  std::string lines = "insert into mivo (id,name,password,provider) values ";
  for (int id = 1; id <= kLines; ++id) {
    lines += std::string(id > 1 ? "," : "") + "(" + std::to_string(id) + ",'L" + std::to_string(id) +
             "','p" + std::to_string(id) + "',1)";
  }
  db.exec(lines);
  db.exec("insert into prov (id,prov,inter) values (1,'P1','+33')");
  db.exec("insert into message (id,type,msg,prov,`over`,time) values (1,100,'" + db.esc(kText) +
          "','1',0,now())");
}

std::string destinations() {
  std::string sends = "insert into sends (messageid,telnum) values ";
  for (int i = 0; i < kDestinations; ++i) {
    sends += std::string(i ? "," : "") + "(1,'0612" + std::to_string(100000 + i) + "')";
  }
  return sends;
}

// Received SMS from line `line` to `port`, one at a time, for `seconds`:
// those answered, and those not.
std::pair<long, long> receive_for(int port, int line, double seconds) {
  UdpPeer peer;
  long i = 0, n = 0, lost = 0;
  const std::string who = ";id:L" + std::to_string(line) + ";password:p" + std::to_string(line);
  const auto start = SteadyClock::now();
  while (seconds_since(start) < seconds) {
    ++i;
    peer.send(port, "RECEIVE:" + std::to_string(i) + who + ";srcnum:0610" +
                        std::to_string(100000 + i) + ";msg:" + kText);
    if (peer.recv(2000)) {
      ++n;
    } else {
      ++lost;
    }
  }
  return {n, lost};
}

// Both rates of a server on `dbhost`; the test database is made through the
// socket in MYSQL_UNIX_PORT (the same database as `dbhost`).
Rates measure(const std::string& dbhost, double seconds) {
  Rates out;
  TestDb db("bench_galera");
  prepare(db);
  ThreadedWorker server(db.name(), 0, dbhost);

  const auto start = SteadyClock::now();
  const auto [n, lost] = receive_for(server.port(), 1, seconds);
  out.receive = n / seconds_since(start);
  out.unanswered = lost;
  out.sent = n + lost;
  out.stored = std::stol(db.scalar("select count(*) from receive"));

  // The job, until every line got its DONE.
  AnsweringLines answering(server.port(), kLines);
  db.exec(destinations());
  const double took = answering.run_job(300);
  out.send = kDestinations / took;
  out.unfinished = std::stol(db.scalar("select count(*) from sends where `over`=0"));
  return out;
}

// Two instances on the cluster, each on another node first, with half the
// lines each.
Rates measure_two(const std::string& hosts_a, const std::string& hosts_b, double seconds) {
  Rates out;
  TestDb db("bench_galera2");
  prepare(db);
  ThreadedWorker a(db.name(), 0, hosts_a, "bench-a");
  ThreadedWorker b(db.name(), 0, hosts_b, "bench-b");

  std::pair<long, long> got_b;
  const auto start = SteadyClock::now();
  std::thread tb([&] { got_b = receive_for(b.port(), 2, seconds); });
  const auto got_a = receive_for(a.port(), 1, seconds);
  tb.join();
  out.receive = (got_a.first + got_b.first) / seconds_since(start);
  out.unanswered = got_a.second + got_b.second;
  out.sent = got_a.first + got_a.second + got_b.first + got_b.second;
  out.stored = std::stol(db.scalar("select count(*) from receive"));

  // Both instances' lines answer until every destination has ended: a line
  // whose instance's engine never won a destination gets no "DONE".
  AnsweringLines lines_a(a.port(), kLines / 2, 1);
  AnsweringLines lines_b(b.port(), kLines / 2, kLines / 2 + 1);
  db.exec(destinations());
  const auto start_job = SteadyClock::now();
  std::thread ja([&] { lines_a.run_job(300); });
  std::thread jb([&] { lines_b.run_job(300); });
  BareDb watch(db.name());
  while (seconds_since(start_job) < 300 &&
         watch.query("select count(*) from sends where `over`=0 and error_no is null", true) !=
             "0") {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const double took = seconds_since(start_job);
  lines_a.stop();
  lines_b.stop();
  ja.join();
  jb.join();
  out.send = kDestinations / took;
  out.unfinished = std::stol(db.scalar("select count(*) from sends where `over`=0"));
  for (ThreadedWorker* w : {&a, &b}) {
    const Stats& s = w->stop();
    out.claims_lost += s.claims_lost;
    out.claims_won += s.claims_won;
  }
  return out;
}

// The host list with node `first` (1-based) in front.
std::string rotated(const std::string& hosts, int first) {
  std::vector<std::string> v;
  std::stringstream in(hosts);
  for (std::string h; std::getline(in, h, ',');) v.push_back(h);
  if (first < 1 || static_cast<size_t>(first) > v.size()) return hosts;
  std::rotate(v.begin(), v.begin() + (first - 1), v.end());
  std::string out;
  for (const std::string& h : v) out += (out.empty() ? "" : ",") + h;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? atof(argv[1]) : 5.0;
  const char* plain = getenv("MYSQL_UNIX_PORT");
  const char* hosts = getenv("GALERA_DBHOST");
  const char* sockets = getenv("GALERA_SOCKETS");
  if (plain == nullptr || hosts == nullptr || sockets == nullptr) {
    fprintf(stderr, "bench_galera: needs MYSQL_UNIX_PORT (scripts/mariadb-local) and GALERA_DBHOST, "
                    "GALERA_SOCKETS (scripts/galera-local env)\n");
    return 2;
  }
  const std::string plain_socket = plain;
  const std::string node1 = word(sockets, 0);
  NoopPhpFolder folder("bench-galera");

  setenv("MYSQL_UNIX_PORT", plain_socket.c_str(), 1);
  const Rates a = measure("localhost", seconds);
  setenv("MYSQL_UNIX_PORT", node1.c_str(), 1);
  const Rates b = measure(hosts, seconds);
  const Rates c = measure_two(hosts, rotated(hosts, 2), seconds);
  setenv("MYSQL_UNIX_PORT", plain_socket.c_str(), 1);

  for (const Rates* r : {&a, &b, &c}) {
    if (r->unanswered > 0 || r->unfinished > 0) {
      fprintf(stderr,
              "%s: %ld RECEIVE unanswered within 2 s (%ld of %ld sent stored), %ld destinations "
              "unfinished\n",
              r == &a ? "(a)" : r == &b ? "(b)" : "(c)", r->unanswered, r->stored, r->sent,
              r->unfinished);
    }
  }
  printf("received SMS/s: (a) one MariaDB %.0f, (b) three-node Galera cluster %.0f, (c) two "
         "instances on it %.0f; ratios (b)/(a) %.2f, (c)/(a) %.2f\n",
         a.receive, b.receive, c.receive, b.receive / a.receive, c.receive / a.receive);
  printf("send engine SMS/s: (a) one MariaDB %.0f, (b) three-node Galera cluster %.0f, (c) two "
         "instances on it %.0f; ratios (b)/(a) %.2f, (c)/(a) %.2f\n",
         a.send, b.send, c.send, b.send / a.send, c.send / a.send);
  const double claims = static_cast<double>(c.claims_won + c.claims_lost);
  printf("(c) destination claims: %llu won, %llu lost; lost claims per destination %.3f, %.1f %% "
         "of claims\n",
         static_cast<unsigned long long>(c.claims_won),
         static_cast<unsigned long long>(c.claims_lost),
         static_cast<double>(c.claims_lost) / kDestinations,
         claims > 0 ? 100.0 * static_cast<double>(c.claims_lost) / claims : 0.0);
  return 0;
}
