// SMS per second through the message scheduler: a type-3 job to N numbers
// (10,000 by default) sent through 4 simulated lines that answer at once,
// against the ceiling of the same statements per number issued by a bare
// Connector/C client on the same MariaDB in the same run: the `sends` insert
// (its id as the server reports it), the allowance select and update, the
// success update, plus one start of the no-op `php` (the web-hook the
// server starts for every SMS sent). Prints both rates and their ratio.
//
// The worker runs in this thread with the real clock (checkcron called
// directly, its traces to /dev/null as in a daemon without -d); each line is
// a thread on its own loopback socket answering "MSG" with "SEND" and every
// "SEND" with "OK".
//
//   eval "$(scripts/mariadb-local start /tmp/zdb)"; build/normal/bench_scheduler [numbers]
#include <fcntl.h>
#include <mysql.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/worker.h"
#include "notify/scripts.h"
#include "outbound/scheduler.h"
#include "support/bench_util.h"
#include "support/test_db.h"
#include "support/udp_peer.h"

using namespace zovezeri;
using namespace zovezeri::testing;

namespace {

constexpr int kLines = 4;

std::string number(long i) { return "138" + std::to_string(10000000 + i); }

// A gateway line answering at once, on its own thread.
class AnsweringLine {
 public:
  explicit AnsweringLine(int server_port) : server_port_(server_port) {
    fd_ = loopback_udp_socket(&port_);
    int size = 4 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    thread_ = std::thread([this] { run(); });
  }
  ~AnsweringLine() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }

 private:
  void run() {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(server_port_));
    char buf[3600];
    long sms_no = 1;
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = recv(fd_, buf, sizeof buf - 1, 0);
      if (n <= 0) continue;
      buf[n] = '\0';
      char kw[16] = "";
      long sid = 0, sends_id = 0;
      if (sscanf(buf, "%15s %ld %ld", kw, &sid, &sends_id) < 2) continue;
      std::string reply;
      if (strcmp(kw, "MSG") == 0) reply = "SEND " + std::to_string(sid);
      if (strcmp(kw, "SEND") == 0) {
        reply = "OK " + std::to_string(sid) + " " + std::to_string(sends_id) + " " +
                std::to_string(sms_no++);
      }
      if (!reply.empty()) {
        sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      }
    }
  }

  int server_port_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The statements the server issues per number, bare.
class BareClient {
 public:
  explicit BareClient(const std::string& dbname) : db_(dbname) {}

  // Numbers per second for `count` numbers, each with one start of `php`.
  double rate(long count, ScriptRunner& scripts) {
    const auto start = SteadyClock::now();
    for (long i = 0; i < count; ++i) {
      query(
          "INSERT INTO sends (messageid,userid,telnum,recvid,recvlev,provider,total) VALUES "
          "(999999,0,'+86" +
              number(i) + "',0,0,1,1)",
          false);
      const std::string id = db_.last_insert_id();
      query("select remain_count,remain_count_d from mivo where id=1", true);
      query("update mivo set remain_count=" + std::to_string(1000000 - i) + " where id=1", false);
      // In flight: the row names its line before the SEND goes out.
      query("update sends set sending_line=1 where id=" + id, false);
      query("update sends set `over`=1,mivoid=1,sms_no=" + std::to_string(i) + " where id=" + id +
                " and messageid=999999",
            false);
      scripts.spawn({"php", "send_json.php", "send", id}, kScriptLog);
      scripts.reap();
    }
    while (scripts.running() > 0) scripts.reap();
    return count / seconds_since(start);
  }

 private:
  std::string query(const std::string& sql, bool rows) { return db_.query(sql, rows); }
  BareDb db_;
};


}  // namespace

int main(int argc, char** argv) {
  const long count = argc > 1 ? atol(argv[1]) : 10000;
  NoopPhpFolder folder("bench-scheduler");
  TestDb db("bench_scheduler");
  db.exec("insert into prov (id,prov,inter,local) values (1,'P1','+86','0')");

  Config cfg;
  cfg.dbname = db.name();
  cfg.user = TestDb::user();
  cfg.password = TestDb::password();
  cfg.phpport = 0;
  RealClock clock;
  auto w = std::make_unique<Worker>(cfg, clock);
  double server = 0, ceiling = 0;
  long sent = 0;
  {
    QuietOutput quiet;
    if (worker_start(*w) != 0) throw std::runtime_error("worker start");
  }
  const int port = bound_port(w->phpsock);
  std::vector<std::unique_ptr<AnsweringLine>> lines;
  for (int i = 0; i < kLines; ++i) {
    lines.push_back(std::make_unique<AnsweringLine>(port));
    db.exec(
        "insert into mivo (id,name,password,provider,host,port,alive,gsm_status,"
        "keepalive_time_t,remain_count) values (" +
        std::to_string(i + 1) + ",'L" + std::to_string(i + 1) + "','p',1,'127.0.0.1'," +
        std::to_string(lines.back()->port()) + ",1,'LOGIN',unix_timestamp(),1000000)");
  }
  std::string tel;
  for (long i = 0; i < count; ++i) tel += (i ? "," : "") + number(i);
  // Rounds alternate the server and the ceiling; the best of each counts,
  // so a busy moment of the machine weighs on neither alone.
  for (int round = 0; round < 2; ++round) {
    db.exec("insert into message (type,prov,tel,msg,crontime) values (3,'P1','" + tel +
            "','Meeting moved to 10:30 tomorrow, room 4.',unix_timestamp()-1)");
    {
      QuietOutput quiet;
      const auto start = SteadyClock::now();
      checkcron(*w);
      server = std::max(server, count / seconds_since(start));
      while (w->scripts.running() > 0) w->scripts.reap();
    }
    BareClient bare(db.name());
    ScriptRunner scripts;
    QuietOutput quiet;
    ceiling = std::max(ceiling, bare.rate(count, scripts));
  }
  sent = db.count("sends", "`over`=1 and messageid<999999");
  lines.clear();
  close(w->phpsock);

  if (sent != 2 * count) fprintf(stderr, "%ld of %ld numbers sent\n", sent, 2 * count);
  printf(
      "scheduler job of %ld numbers through %d lines, SMS/s: server %.0f, bare client ceiling "
      "%.0f, ratio %.2f (goal 0.80)\n",
      count, kLines, server, ceiling, server / ceiling);
  return 0;
}
