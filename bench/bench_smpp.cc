// zovezeri-api's SMPP server under load, in one run: submit_sm a second
// from one bind with a window of 10, against POST /v1/messages from 10
// keep-alive connections and against the ceiling of the same statements
// (a job of one destination in its transaction) from 10 bare database
// clients; receipts and received SMS delivered a second to a bind that
// answers at once; the program's memory (RSS) with 100 binds. Each path
// runs one second unmeasured first. Prints each figure.
//
//   eval "$(scripts/mariadb-local start /tmp/zdb)"; build/normal/bench_smpp [seconds]
#include <httplib.h>

// The submits name only the fields that matter (designated initializers);
// GCC 12 warns of the others, which keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/sql.h"
#include "app/submit.h"
#include "store/event_outbox.h"
#include "support/api_process.h"
#include "support/command.h"
#include "support/smpp_client.h"
#include "support/test_db.h"
#include "support/udp_peer.h"

using namespace zovezeri;
using namespace zovezeri::testing;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kWindow = 10;

long rss_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return atol(line.c_str() + 6);
  return -1;
}

double since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// submit_sm from one bind, kWindow outstanding, for `seconds`.
double smpp_rate(SmppClient& c, double seconds, uint8_t registered_delivery = 0) {
  long done = 0, failed = 0;
  int out = 0;
  const auto start = Clock::now();
  SmppSubmit s{.registered_delivery = registered_delivery, .short_message = "bench"};
  while (since(start) < seconds || out > 0) {
    while (out < kWindow && since(start) < seconds) {
      c.send_submit(s);
      ++out;
    }
    auto r = c.read_answer(10000);
    if (!r) break;
    if (r->cmd != SUBMIT_SM_RESP) continue;
    --out;
    if (r->status == 0) {
      ++done;
    } else {
      ++failed;
    }
  }
  if (failed > 0) fprintf(stderr, "  %ld submit_sm refused\n", failed);
  return done / since(start);
}

template <typename Call>
double threads_rate(int threads, double seconds, Call call) {
  std::atomic<long> done{0};
  std::vector<std::thread> ts;
  const auto start = Clock::now();
  for (int i = 0; i < threads; ++i)
    ts.emplace_back([&] {
      auto state = call.open();
      while (since(start) < seconds)
        if (call.call(state)) ++done;
    });
  for (auto& t : ts) t.join();
  return done / since(start);
}

struct Http {
  int port;
  std::string key;
  std::unique_ptr<httplib::Client> open() const {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", port);
    c->set_keep_alive(true);
    c->set_tcp_nodelay(true);
    return c;
  }
  bool call(std::unique_ptr<httplib::Client>& c) const {
    auto r = c->Post("/v1/messages", {{"Authorization", "Bearer " + key}},
                     "{\"to\":[\"+15550100\"],\"text\":\"bench\"}", "application/json");
    return r && r->status == 202;
  }
};

struct Bare {
  Config cfg;
  MYSQL* open() const {
    std::string why;
    return app::connect_database(cfg, 10, &why);
  }
  bool call(MYSQL* db) const {
    app::Job j;
    j.text = "bench";
    j.numbers = {"+15550100"};
    j.owner_key = 1;
    return db != nullptr && app::write_job(db, j, true).result == app::Written::kWritten;
  }
};

// Reads deliver_sm and answers each at once until `n` came; per second.
double deliveries_rate(SmppClient& c, long n, Clock::time_point start) {
  long got = 0;
  while (got < n) {
    auto p = c.read_answer(20000);
    if (!p) break;
    if (p->cmd != DELIVER_SM) continue;
    ++got;
    c.send_header(DELIVER_SM_RESP, 0, p->seq);
  }
  if (got < n) fprintf(stderr, "  only %ld of %ld deliver_sm came\n", got, n);
  return got / since(start);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? atof(argv[1]) : 5;
  TestDb db("bench_smpp");
  UdpPeer server;  // told CRON2, answers nothing
  const int port = free_tcp_port();
  ApiProcess api(db.name(), server.port(),
                 "$smppport='" + std::to_string(port) + "';\n$smppmaxbinds='100';\n",
                 "serving SMPP");
  const CommandResult k = run_command({build_dir() + "/zovezeri_ctl", "-c", api.settings(), "key",
                                       "add", "bench", "--scope", "send,read,smpp,mo"});
  if (k.status != 0) {
    fprintf(stderr, "key add: %s\n", k.err.c_str());
    return 1;
  }
  const std::string key = k.out.substr(0, k.out.find('\n'));
  const std::string password = k.out.substr(k.out.find('\n') + 1, 8);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long rss_start = rss_kb(api.pid());

  SmppClient c(port);
  if (c.bind(BIND_TRANSCEIVER, "bench", password) != 0) {
    fprintf(stderr, "bind refused\n%s", api.log().c_str());
    return 1;
  }
  Bare bare;
  bare.cfg.user = TestDb::user();
  bare.cfg.password = TestDb::password();
  bare.cfg.dbname = db.name();
  // One second of each first, not counted: the fresh tables and the
  // database's caches warm up before the first measured path, not in it.
  smpp_rate(c, 1);
  threads_rate(kWindow, 1, Http{api.port(), key});
  threads_rate(kWindow, 1, bare);
  const double smpp = smpp_rate(c, seconds);
  const double http = threads_rate(kWindow, seconds, Http{api.port(), key});
  const double ceiling = threads_rate(kWindow, seconds, bare);
  printf(
      "submit_sm, one bind, window %d: %.0f/s; POST /v1/messages, %d connections: %.0f/s; "
      "the same statements from %d bare clients: %.0f/s; ratio submit_sm/bare %.2f (goal >= "
      "0.7), POST/bare %.2f\n",
      kWindow, smpp, kWindow, http, kWindow, ceiling, ceiling > 0 ? smpp / ceiling : 0,
      ceiling > 0 ? http / ceiling : 0);

  // Receipts: destinations asking for them, all delivered at once.
  constexpr long kReceipts = 5000;
  const std::string before = db.scalar("select coalesce(max(id),0) from sends");
  long asked = 0;
  {
    int out = 0;
    SmppSubmit s{.registered_delivery = 1, .short_message = "receipt"};
    while (asked < kReceipts || out > 0) {
      while (out < kWindow && asked + out < kReceipts) {
        c.send_submit(s);
        ++out;
      }
      auto r = c.read_answer(10000);
      if (!r) break;
      if (r->cmd == SUBMIT_SM_RESP) {
        --out;
        ++asked;
      }
    }
  }
  db.exec("update sends set `over`=1,received=1 where id>" + before);
  auto start = Clock::now();
  db.exec("insert into event_outbox (kind,row_id) select " + std::to_string(kOutboxDelivered) +
          ",id from sends where id>" + before);
  const double receipts = deliveries_rate(c, asked, start);
  printf("receipts: %ld delivered at %.0f/s (written to the outbox at once, each answered)\n",
         asked, receipts);

  // Received SMS.
  constexpr long kReceived = 5000;
  start = Clock::now();
  db.exec(
      "insert into receive (srcnum,msg,mivoname,time) select '+15550123',concat('mo ',seq),"
      "'L1',now() from seq_1_to_" +
      std::to_string(kReceived));
  const double received = deliveries_rate(c, kReceived, start);
  printf("received SMS: %ld delivered at %.0f/s\n", kReceived, received);

  // Memory with 100 binds.
  std::vector<std::unique_ptr<SmppClient>> binds;
  for (int i = 0; i < 99; ++i) {
    binds.push_back(std::make_unique<SmppClient>(port));
    binds.back()->bind(BIND_TRANSCEIVER, "bench", password);
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  printf("zovezeri-api RSS: %ld kB at start, %ld kB with 100 binds after the load\n", rss_start,
         rss_kb(api.pid()));
  return 0;
}
