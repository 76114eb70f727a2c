// The whole server under a fleet's load, against each kind of work alone, in
// one run: 500 simulated lines keeping alive (every 2 s, to make the load
// count), 200 RECEIVE per second, and a type-100 job of 20,000 destinations
// over those lines. The real binary runs as a daemon does (traces to
// /dev/null); fleet_sim plays the lines.
//
// Prints keepalives answered, SMS stored and SMS sent per second, each mixed
// against alone (goal: every ratio at least 0.7), and the worker's resident
// memory at the end of the mixed run.
//
//   eval "$(scripts/mariadb-local start /tmp/zdb)"; build/normal/bench_fleet [seconds]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "support/bench_util.h"
#include "support/fleet_process.h"
#include "support/server_process.h"
#include "support/test_db.h"
#include "support/udp_peer.h"

using namespace zovezeri::testing;

namespace {

constexpr int kLines = 500;
constexpr int kDestinations = 20000;

struct Figures {
  double keepalives = 0, stored = 0, sent = 0;
  long rss_kb = 0;
};

long resident_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return atol(line.c_str() + 6);
  }
  return -1;
}

void queue_job(TestDb& db) {
  db.exec("insert into message (type,msg,prov,mivoid,`over`,time) values "
          "(100,'Fleet job: it''s a test; merci',1,0,0,now())");
  const std::string id = db.scalar("select max(id) from message");
  constexpr int kBatch = 5000;
  for (int first = 0; first < kDestinations; first += kBatch) {
    std::string sql = "insert into sends (messageid,telnum) values ";
    for (int i = first; i < first + kBatch; ++i) {
      sql += std::string(i > first ? "," : "") + "(" + id + ",'06" + std::to_string(30000000 + i) + "')";
    }
    db.exec(sql);
  }
}

// One run: the fleet with `rate` RECEIVE/s and keepalives every `keepalive`
// seconds, and the job when `job` is set; `seconds` long, or until the job
// ends.
Figures run(bool keepalives, double rate, bool job, double seconds) {
  TestDb db("bench_fleet");
  db.exec("insert into prov (id,prov,inter,local) values (1,'P1','+33','0')");
  ServerProcess server(db.name());
  server.set_debug(false);
  server.start();
  if (!server.wait_serving(10000)) {
    fprintf(stderr, "bench_fleet: the server did not start\n");
    exit(1);
  }
  if (job) queue_job(db);
  // Lines log in once at the start; "--keepalive 2" keeps them at it.
  FleetProcess fleet(server, {"--lines", std::to_string(kLines), "--create", "--rate",
                              std::to_string(rate), "--keepalive", keepalives ? "2" : "100000",
                              "--no-deliver", "--resend", "2"});
  std::this_thread::sleep_for(std::chrono::seconds(3));  // every line has logged in
  const auto start = SteadyClock::now();
  if (job) {
    UdpPeer web;
    web.send(server.port(), "CRON2");
    web.recv(5000);
  }
  // Alone runs last `seconds`; a run with the job lasts until it is done.
  const std::string open = "select count(*) from sends where `over`=0 and error_no is null";
  double elapsed = 0;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    elapsed = seconds_since(start);
    if (job ? db.scalar(open) == "0" || elapsed > 600 : elapsed >= seconds) break;
  }
  Figures f;
  f.rss_kb = resident_kb(server.worker_pid());
  const long sent = std::stol(db.scalar("select count(*) from sends where `over`=1"));
  fleet.stop();
  const double total = seconds_since(start) + 3;  // the fleet ran 3 s before
  f.keepalives = fleet.figure("answered ") / total;
  f.stored = fleet.figure(" acked ") / total;
  f.sent = job ? sent / elapsed : 0;
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? atof(argv[1]) : 20.0;
  NoopPhpFolder folder("bench-fleet");
  const Figures ka = run(true, 0, false, seconds);
  const Figures rx = run(false, 200, false, seconds);
  const Figures job = run(false, 0, true, 0);
  const Figures mixed = run(true, 200, true, seconds);
  printf("fleet of %d lines, %d destinations, RECEIVE at 200/s:\n", kLines, kDestinations);
  printf("  keepalives answered/s: mixed %.0f, alone %.0f, ratio %.2f (goal 0.70)\n",
         mixed.keepalives, ka.keepalives, mixed.keepalives / ka.keepalives);
  printf("  SMS stored/s:          mixed %.0f, alone %.0f, ratio %.2f (goal 0.70)\n", mixed.stored,
         rx.stored, mixed.stored / rx.stored);
  printf("  SMS sent/s:            mixed %.0f, alone %.0f, ratio %.2f (goal 0.70)\n", mixed.sent,
         job.sent, mixed.sent / job.sent);
  printf("  worker resident memory at the end of the mixed run: %.1f MB\n", mixed.rss_kb / 1024.0);
  return 0;
}
