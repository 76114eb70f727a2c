// The send engine for prepared jobs.
//
// 1. SMS per second: a type-100 job of 10,000 destinations ("CRON2") through
//    50 simulated lines that answer at once (SEND after MSG, OK after SEND),
//    timed until every line got its DONE. The ceiling is the same work
//    without the server: the engine's two statements per destination (the
//    line taking it, the result) issued by a bare Connector/C client, plus
//    one start of the no-op `php` (the JSON script), in the same run.
// 2. The engine's own work per destination at 1,000, 10,000 and 100,000
//    destinations over 100 lines: the engine in this process, driven reply by
//    reply, with its updates and script starts skipped through the test seams
//    (the load's selects are real), so only the lists and the datagrams are
//    timed, as CPU time of the engine's thread. It must grow linearly: the
//    ratio 100,000 against 1,000 at most 1.5.
// 3. Resident memory with 10,000 lines and 100,000 destinations loaded.
//
//   eval "$(scripts/mariadb-local start /tmp/zdb)"; build/normal/bench_send_engine [job|growth|memory]
#include <fcntl.h>
#include <mysql.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/worker.h"
#include "notify/scripts.h"
#include "outbound/send_engine.h"
#include "support/bench_util.h"
#include "support/test_db.h"
#include "support/udp_peer.h"

using namespace zovezeri;
using namespace zovezeri::testing;

namespace {

const std::string kText = "Your parcel 4711 arrives today between 10:00 and 12:00. Reply STOP to opt out.";

void add_lines(TestDb& db, int n) {
  for (int from = 1; from <= n; from += 1000) {
    std::string sql = "insert into mivo (id,name,password,provider) values ";
    for (int id = from; id < from + 1000 && id <= n; ++id) {
      sql += std::string(id == from ? "" : ",") + "(" + std::to_string(id) + ",'L" +
             std::to_string(id) + "','p" + std::to_string(id) + "',1)";
    }
    db.exec(sql);
  }
}

// A type-100 message with `n` destinations; returns its id.
int add_job(TestDb& db, int n) {
  db.exec("insert into message (type,msg,prov,`over`,time) values (100,'" + db.esc(kText) +
          "','1',0,now())");
  const int id = std::stoi(db.scalar("select max(id) from message"));
  for (int from = 0; from < n; from += 5000) {
    std::string sql = "insert into sends (messageid,telnum) values ";
    for (int i = from; i < from + 5000 && i < n; ++i) {
      sql += std::string(i == from ? "" : ",") + "(" + std::to_string(id) + ",'0612" +
             std::to_string(100000 + i) + "')";
    }
    db.exec(sql);
  }
  return id;
}

// CPU time of this thread: the engine's work without the waits for the
// database and without the other processes of a shared machine.
double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

long rss_kb() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}


// ---- 1. the job through the server, and its ceiling ----

class BareClient {
 public:
  explicit BareClient(const std::string& dbname) : db_(dbname) {}

  // Destinations per second for the rows `ids`.
  double rate(const std::vector<int>& ids) {
    ScriptRunner scripts;
    const auto start = SteadyClock::now();
    int line = 0;
    for (int id : ids) {
      line = line % 50 + 1;
      query("update sends set sending_line=" + std::to_string(line) +
            " where id=" + std::to_string(id));
      query("update sends set mivoid=" + std::to_string(line) + ",`over`=1,sms_no='" +
            std::to_string(1000 + id) + "',time=now() where id=" + std::to_string(id));
      scripts.spawn({"php", "send_json.php", "send", std::to_string(id)}, kScriptLog);
    }
    while (scripts.running() > 0) scripts.reap();
    return ids.size() / seconds_since(start);
  }

 private:
  void query(const std::string& sql) { db_.query(sql); }
  BareDb db_;
};

// Runs `rounds` jobs one after the other through the threaded server; the
// best rate in destinations per second. The rows of every job stay in `sends`.
double server_rate(TestDb& db, int lines, int destinations, int rounds, long* unfinished) {
  add_lines(db, lines);
  ThreadedWorker server(db.name());
  AnsweringLines answering(server.port(), lines);
  double best = 0;
  for (int round = 0; round < rounds; ++round) {
    add_job(db, destinations);
    best = std::max(best, destinations / answering.run_job(600));
  }
  *unfinished = std::stol(db.scalar("select count(*) from sends where `over`=0"));
  return best;
}

// ---- 2. and 3. the engine in this process ----

// A worker serving no loop: the benchmark calls the engine directly. Its
// lines are logged in and their datagrams go to a sink that is never read.
class EngineWorker {
 public:
  EngineWorker(const std::string& dbname, bool skip_effects) {
    cfg_.dbname = dbname;
    cfg_.user = TestDb::user();
    cfg_.password = TestDb::password();
    cfg_.phpport = 0;
    w = std::make_unique<Worker>(cfg_, clock_);
    if (worker_start(*w) != 0) throw std::runtime_error("worker start");
    int sink_port = 0;
    sink_ = loopback_udp_socket(&sink_port);
    sockaddr_in sink{};
    sink.sin_family = AF_INET;
    sink.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sink.sin_port = htons(static_cast<uint16_t>(sink_port));
    for (ka_line* l = w->registry.kahead; l != nullptr; l = l->next) {
      l->login = true;
      l->addr = sink;
      l->addrlen = sizeof sink;
    }
    if (skip_effects) {
      w->db.fail_hook = [](const char* sql) { return strncmp(sql, "update", 6) == 0; };
      w->scripts.skip_hook = [](const std::vector<std::string>&) { return true; };
    }
  }
  ~EngineWorker() {
    close(w->phpsock);
    close(sink_);
  }

  // Answers at once for every line until no destination is left.
  void run_to_end() {
    SendEngine& e = w->send_engine;
    char reply[128];
    while (e.tel_list_head != nullptr) {
      std::vector<send_line*> lines;
      for (send_line* l = e.send_line_head; l != nullptr; l = l->next) lines.push_back(l);
      for (send_line* l : lines) {
        int n = 0;
        if (l->state == L_MSG) {
          n = snprintf(reply, sizeof reply, "SEND %d", l->send_id);
        } else if (l->state == L_SEND && l->recipient != nullptr) {
          n = snprintf(reply, sizeof reply, "OK %d %d 7", l->send_id, l->recipient->sends_id);
        }
        if (n > 0) e.send_sms_recv(*w, l, reply, n);
      }
    }
  }

  std::unique_ptr<Worker> w;

 private:
  Config cfg_;
  RealClock clock_;
  int sink_ = -1;
};

}  // namespace

int main(int argc, char** argv) {
  // One part alone: "job", "growth" or "memory"; all three by default.
  const std::string only = argc > 1 ? argv[1] : "";
  auto part = [&](const char* name) { return only.empty() || only == name; };
  NoopPhpFolder folder("bench-send");
  printf("send engine, type-100 jobs\n");

  // 1.
  constexpr int kLines = 50, kDestinations = 10000;
  double server = 0, ceiling = 0;
  long unfinished = 0;
  if (part("job")) {
    TestDb db("bench_send");
    server = server_rate(db, kLines, kDestinations, 2, &unfinished);
    std::vector<int> ids;
    for (const Row& r : db.rows("select id from sends order by id limit " +
                                std::to_string(kDestinations))) {
      ids.push_back(std::stoi(*r[0]));
    }
    BareClient bare(db.name());
    ceiling = std::max(bare.rate(ids), bare.rate(ids));
  }
  if (unfinished != 0) printf("  %ld destinations unfinished!\n", unfinished);
  if (part("job")) printf("job of %d destinations over %d lines: server %.0f SMS/s, ceiling (2 statements + "
         "php start per destination, bare) %.0f/s, ratio %.2f (goal 0.80)\n",
         kDestinations, kLines, server, ceiling, server / ceiling);

  // 2.
  std::map<int, double> per_dest_us;
  if (part("growth")) {
    TestDb db("bench_send_scale");
    add_lines(db, 100);
    std::unique_ptr<EngineWorker> ew_owner;
    {
      QuietOutput quiet;
      ew_owner = std::make_unique<EngineWorker>(db.name(), true);
    }
    EngineWorker& ew = *ew_owner;
    for (int n : {1000, 10000, 100000}) {
      db.exec("delete from message");
      db.exec("delete from sends");
      add_job(db, n);
      double best = 1e9;
      for (int round = 0; round < (n == 1000 ? 10 : n == 10000 ? 4 : 2); ++round) {
        double seconds;
        {
          QuietOutput quiet;
          const double start = thread_cpu_seconds();
          ew.w->send_engine.send_sms_init(*ew.w, 0);
          ew.run_to_end();
          seconds = thread_cpu_seconds() - start;
        }
        best = std::min(best, seconds);
      }
      per_dest_us[n] = best * 1e6 / n;
      printf("engine work (CPU) per destination, %6d destinations over 100 lines: %.2f us\n", n,
             per_dest_us[n]);
    }
  }
  if (part("growth")) printf("growth: per-destination cost at 100,000 against 1,000: ratio %.2f (limit 1.5)\n",
         per_dest_us[100000] / per_dest_us[1000]);

  // 3.
  if (part("memory")) {
    TestDb db("bench_send_memory");
    add_lines(db, 10000);
    add_job(db, 100000);
    std::unique_ptr<EngineWorker> ew;
    {
      QuietOutput quiet;
      ew = std::make_unique<EngineWorker>(db.name(), true);
    }
    const long before = rss_kb();
    double seconds;
    {
      QuietOutput quiet;
      const auto start = SteadyClock::now();
      ew->w->send_engine.send_sms_init(*ew->w, 0);
      seconds = seconds_since(start);
    }
    const long after = rss_kb();
    printf("resident memory with 10,000 lines and 100,000 destinations loaded: %.1f MB "
           "(the load added %.1f MB in %.2f s)\n",
           after / 1024.0, (after - before) / 1024.0, seconds);
  }
  return 0;
}
