// zovezeri-api under load: POST /v1/messages with one number from 32
// keep-alive connections, against the ceiling of the same statements (the
// key's lookup, the job's rows in their transaction)
// issued by 32 bare database clients in the same run; then 1,000 numbers a
// request (numbers a second); and the API's memory (RSS) at rest, before
// and after the load. Prints each figure.
//
//   eval "$(scripts/mariadb-local start /tmp/zdb)"; build/normal/bench_api [seconds]
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/keys.h"
#include "app/submit.h"
#include "support/api_process.h"
#include "support/test_db.h"
#include "support/udp_peer.h"

using namespace zovezeri;
using namespace zovezeri::testing;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kConnections = 32;

long rss_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return atol(line.c_str() + 6);
  return -1;
}

// `work` run by `threads` threads for `seconds`; calls a second in all.
template <typename Work>
double rate(int threads, double seconds, Work work) {
  std::atomic<long> done{0}, failed{0};
  std::vector<std::thread> ts;
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  for (int i = 0; i < threads; ++i) {
    ts.emplace_back([&, i] {
      auto state = work.open(i);
      while (Clock::now() < end) {
        if (work.call(state)) {
          ++done;
        } else {
          ++failed;
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  if (failed > 0) fprintf(stderr, "  %ld calls failed\n", failed.load());
  return done / elapsed;
}

std::string numbers_json(int n) {
  std::string s = "[";
  for (int i = 0; i < n; ++i)
    s += (i ? ",\"+1555" : "\"+1555") + std::to_string(1000000 + i) + "\"";
  return s + "]";
}

struct HttpWork {
  int port;
  std::string key, body;
  std::unique_ptr<httplib::Client> open(int) const {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", port);
    c->set_keep_alive(true);
    c->set_tcp_nodelay(true);
    c->set_read_timeout(30, 0);
    return c;
  }
  bool call(std::unique_ptr<httplib::Client>& c) const {
    auto r =
        c->Post("/v1/messages", {{"Authorization", "Bearer " + key}}, body, "application/json");
    return r && r->status == 202;
  }
};

struct BareWork {
  Config cfg;
  std::string key;
  app::Job job;
  MYSQL* open(int) const {
    std::string why;
    MYSQL* db = app::connect_database(cfg, 10, &why);
    if (db == nullptr) fprintf(stderr, "bare client: %s\n", why.c_str());
    return db;
  }
  bool call(MYSQL* db) const {
    app::Caller c;
    std::string why;
    if (app::authenticate(db, key, &c, &why) != app::Auth::kOk) return false;
    app::Job j = job;
    j.owner_key = c.key_id;
    return app::write_job(db, j, true).result == app::Written::kWritten;
  }
};

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? atof(argv[1]) : 5;
  TestDb db("bench_api");
  UdpPeer server;  // told CRON2, answers nothing
  ApiProcess api(db.name(), server.port());
  const std::string key = make_key(api.settings(), "bench");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long rss_start = rss_kb(api.pid());

  const std::string one = "{\"to\":[\"+15550100\"],\"text\":\"bench\"}";
  const double api_rate = rate(kConnections, seconds, HttpWork{api.port(), key, one});
  BareWork bare;
  bare.cfg.user = TestDb::user();
  bare.cfg.password = TestDb::password();
  bare.cfg.dbname = db.name();
  bare.key = key;
  bare.job.text = "bench";
  bare.job.numbers = {"+15550100"};
  const double ceiling = rate(kConnections, seconds, bare);
  printf(
      "POST /v1/messages, 1 number, %d connections: %.0f requests/s; ceiling (the same "
      "statements, %d bare clients) %.0f/s; ratio %.2f (goal >= 0.7)\n",
      kConnections, api_rate, kConnections, ceiling, ceiling > 0 ? api_rate / ceiling : 0);

  const std::string thousand = "{\"to\":" + numbers_json(1000) + ",\"text\":\"bench\"}";
  const double big = rate(8, seconds, HttpWork{api.port(), key, thousand});
  printf("POST /v1/messages, 1,000 numbers, 8 connections: %.1f requests/s, %.0f numbers/s\n", big,
         big * 1000);
  std::this_thread::sleep_for(std::chrono::seconds(6));  // the keep-alive connections close
  printf("zovezeri-api RSS at rest: %ld kB after start, %ld kB after the load\n", rss_start,
         rss_kb(api.pid()));
  return 0;
}
