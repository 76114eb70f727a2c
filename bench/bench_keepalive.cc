// Keepalives handled per second by a worker (in this process, real clock,
// real UDP, real MariaDB) for a fleet of 1,000 lines, each against a ceiling
// measured in the same run:
//   - full path (switch off) against a bare Connector/C client issuing the
//     same two statements (the IMSI select and the update);
//   - quick path (switch on, no statement) against a bare UDP echo;
//   - lookups by credentials in a 10,000-line registry: the index against a
//     plain walk of kahead.
//
// The lines send a window of keepalives, the worker serves them with its
// main-loop passes (timed), the lines read the replies; the ceiling then does
// the same amount of work (timed). Server windows and ceiling windows alternate all
// through the run, and each side's time is summed, so that both meet the same
// load on a small machine shared with other work (and the same MariaDB). All
// runs in one thread: the figures measure the work done, not how the
// scheduler shares the cores between threads. The worker's progress lines go
// to /dev/null, as in a daemon started without -d.
//
//   eval "$(scripts/mariadb-local start /tmp/zdb)"; build/normal/bench_keepalive [seconds]
#include <arpa/inet.h>
#include <fcntl.h>
#include <mysql.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/clock.h"
#include "core/main_loop.h"
#include "core/worker.h"
#include "lines/registry.h"
#include "support/test_db.h"
#include "support/udp_peer.h"

using namespace zovezeri;
using namespace zovezeri::testing;
using Steady = std::chrono::steady_clock;

namespace {

constexpr int kLines = 1000;
constexpr int kRegistryLines = 10000;
constexpr int kWindow = 16;  // keepalives in flight

double seconds_since(Steady::time_point t) {
  return std::chrono::duration<double>(Steady::now() - t).count();
}

std::string line_name(int i) {
  char b[16];
  snprintf(b, sizeof b, "L%04d", i);
  return b;
}

// Line i's keepalive. It reports the switch value the server has, so that no
// command is queued.
std::string keepalive(int i, int switch_on) {
  return "req:" + std::to_string(i + 1) + ";id:" + line_name(i) + ";pass:pw" + std::to_string(i) +
         ";num:+15550100" + std::to_string(i % 100) +
         ";signal:25;gsm_status:LOGIN;voip_status:REGISTERED;voip_state:IDLE;remain_time:-1;"
         "imei:356938035643809;imsi:3101501" + std::to_string(100000 + i) +
         ";iccid:8901260123456789012;pro:Carrier;;disable_status:" + std::to_string(switch_on) + ";";
}

// Something that answers datagrams on a port, one per call of serve_one.
class Responder {
 public:
  virtual ~Responder() = default;
  virtual int port() const = 0;
  virtual void serve_one() = 0;
};

// The worker: one main-loop pass serves one datagram.
class InProcessServer : public Responder {
 public:
  explicit InProcessServer(const std::string& dbname) {
    cfg_.dbname = dbname;
    cfg_.user = TestDb::user();
    cfg_.password = TestDb::password();
    cfg_.phpport = 0;
    worker_ = std::make_unique<Worker>(cfg_, clock_);
    if (worker_start(*worker_) != 0) {
      fprintf(stderr, "worker start failed\n");
      exit(1);
    }
    port_ = bound_port(worker_->phpsock);
    loop_ = std::make_unique<MainLoop>(*worker_);
  }
  ~InProcessServer() override { close(worker_->phpsock); }
  int port() const override { return port_; }
  void serve_one() override { loop_->pass(); }

 private:
  Config cfg_;
  RealClock clock_;
  std::unique_ptr<Worker> worker_;
  std::unique_ptr<MainLoop> loop_;
  int port_ = 0;
};

// A bare UDP echo: what the socket and the loopback cost without the server.
class Echo : public Responder {
 public:
  Echo() {
    fd_ = loopback_udp_socket(&port_);
  }
  ~Echo() override { close(fd_); }
  int port() const override { return port_; }
  void serve_one() override {
    char buf[3501];
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    if (recvfrom(fd_, buf, sizeof buf - 1, 0, reinterpret_cast<sockaddr*>(&from), &fl) > 0) {
      sendto(fd_, "reg:1;status:200;v:1;", 21, 0, reinterpret_cast<sockaddr*>(&from), fl);
    }
  }

 private:
  int fd_;
  int port_;
};

// The fleet: one socket sending the lines' keepalives round robin.
class Fleet {
 public:
  explicit Fleet(int switch_on) {
    for (int i = 0; i < kLines; ++i) datagrams_.push_back(keepalive(i, switch_on));
  }
  // One window through the responder: the lines send, the responder serves
  // (only this part is timed: the lines' own sending and reading is not the
  // server's work), the lines read the replies. Returns the replies.
  int window(Responder& r, double* serve_seconds = nullptr) {
    for (int i = 0; i < kWindow; ++i) {
      peer_.send(r.port(), datagrams_[next_]);
      next_ = (next_ + 1) % datagrams_.size();
    }
    const auto t = Steady::now();
    for (int i = 0; i < kWindow; ++i) r.serve_one();
    if (serve_seconds != nullptr) *serve_seconds += seconds_since(t);
    int replies = 0;
    for (int i = 0; i < kWindow; ++i) replies += peer_.recv(1000).has_value();
    return replies;
  }
  // Every line once, so that the server knows them all; the lines' next
  // window starts again with line 0.
  void register_all(Responder& r) {
    for (int i = 0; i < kLines / kWindow + 1; ++i) window(r);
    next_ = 0;
  }

 private:
  std::vector<std::string> datagrams_;
  size_t next_ = 0;
  UdpPeer peer_;
};

// The two statements of a full keepalive, from a bare client.
class BareClient {
 public:
  explicit BareClient(const std::string& dbname) : c_(mysql_init(nullptr)) {
    mysql_options(c_, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    if (mysql_real_connect(c_, "localhost", TestDb::user().c_str(), TestDb::password().c_str(),
                           dbname.c_str(), 0, nullptr, 0) == nullptr) {
      fprintf(stderr, "connect: %s\n", mysql_error(c_));
      exit(1);
    }
  }
  ~BareClient() { mysql_close(c_); }
  // A window's worth of keepalives: the select and the update per line.
  int window(double* seconds) {
    const auto t = Steady::now();
    for (int k = 0; k < kWindow; ++k) {
      const std::string name = line_name(i_);
      int n = snprintf(sql_, sizeof sql_,
                       "select imsi,mivo.id,auto_num_ussd from mivo left join prov on "
                       "mivo.provider=prov.id where name='%s' limit 1",
                       name.c_str());
      if (mysql_real_query(c_, sql_, n) == 0) {
        if (MYSQL_RES* r = mysql_store_result(c_)) {
          mysql_fetch_row(r);
          mysql_free_result(r);
        }
      }
      const int32_t now = static_cast<int32_t>(time(nullptr));
      n = snprintf(sql_, sizeof sql_,
                   "update mivo set host='127.0.0.1',port=%d,alive=1,num='+15550100%d',"
                   "`signal`='25',gsm_status='LOGIN',voip_status='REGISTERED',voip_state='IDLE',"
                   "keepalive_time=now(),keepalive_time_t='%d',imei='356938035643809',"
                   "imsi='3101501%d',iccid='8901260123456789012',carrier='Carrier',"
                   "remain_time='-1',gsm_login_time=now(),gsm_login_time_t='%d' where name='%s'",
                   40000 + i_ % 7, i_ % 100, now, 100000 + i_, now, name.c_str());
      mysql_real_query(c_, sql_, n);
      i_ = (i_ + 1) % kLines;
    }
    *seconds += seconds_since(t);
    return kWindow;
  }

 private:
  MYSQL* c_;
  char sql_[3500];
  int i_ = 0;
};

struct Comparison {
  double server_rate;
  double ceiling_rate;
  double ratio() const { return server_rate / ceiling_rate; }
};

// A side of a comparison: does one window of work, adds the seconds that
// count to `*seconds` and returns the work items completed.
using Side = std::function<int(double* seconds)>;

// Alternates windows of the server and of the ceiling for `seconds`. Both
// work on the same lines in step, and which goes first changes every round:
// the first to update a row in a new second also moves its entry in the
// keepalive-time index, the second finds the row hot, and neither side
// should get that for free.
Comparison interleave(double seconds, const Side& server, const Side& ceiling) {
  double server_s = 0, ceiling_s = 0;
  long server_n = 0, ceiling_n = 0;
  const auto start = Steady::now();
  for (bool server_first = true; seconds_since(start) < seconds; server_first = !server_first) {
    if (server_first) server_n += server(&server_s);
    ceiling_n += ceiling(&ceiling_s);
    if (!server_first) server_n += server(&server_s);
  }
  return {server_n / server_s, ceiling_n / ceiling_s};
}

// Lookups per second over `seconds`, with names drawn at random.
double lookup_rate(const std::vector<std::pair<std::string, std::string>>& keys, double seconds,
                   const std::function<ka_line*(const std::string&, const std::string&)>& find) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<size_t> pick(0, keys.size() - 1);
  long n = 0, found = 0;
  const auto start = Steady::now();
  while (seconds_since(start) < seconds) {
    for (int k = 0; k < 64; ++k, ++n) {
      const auto& key = keys[pick(rng)];
      found += find(key.first, key.second) != nullptr;
    }
  }
  const double rate = n / seconds_since(start);
  if (found != n) fprintf(stderr, "  %ld lookups missed\n", n - found);
  return rate;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? atof(argv[1]) : 8.0;
  // Results go to the real standard output; the worker's own lines to
  // /dev/null.
  FILE* out = fdopen(dup(1), "w");
  const int devnull = open("/dev/null", O_WRONLY);
  fflush(stdout);
  dup2(devnull, 1);
  dup2(devnull, 2);

  TestDb db("bench_keepalive");
  db.exec("insert into prov (id,prov,auto_num_ussd) values (1,'Carrier','*100#')");
  db.exec("insert into `system` (disable_status) values (0)");
  std::string rows = "insert into mivo (name,password,provider) values ";
  for (int i = 0; i < kLines; ++i) {
    rows += (i ? ",('" : "('") + line_name(i) + "','pw" + std::to_string(i) + "',1)";
  }
  db.exec(rows);

  {
    InProcessServer server(db.name());
    BareClient bare(db.name());
    Fleet fleet(0);
    fleet.register_all(server);  // stores every IMSI: two statements per keepalive from now on
    const Comparison c = interleave(
        seconds / 2, [&](double* s) { return fleet.window(server, s); },
        [&](double* s) { return bare.window(s); });
    fprintf(out,
            "keepalive full path, %d lines: server %.0f/s (%.0f us each), bare client issuing the "
            "same 2 statements %.0f/s (%.0f us), ratio %.2f (goal >= 0.90)\n",
            kLines, c.server_rate, 1e6 / c.server_rate, c.ceiling_rate, 1e6 / c.ceiling_rate,
            c.ratio());
    fflush(out);
  }

  db.exec("update `system` set disable_status=1");
  {
    InProcessServer server(db.name());
    Echo echo;
    Fleet fleet(1);
    fleet.register_all(server);  // one full keepalive each; the rest take the quick path
    const Comparison c = interleave(
        seconds / 4, [&](double* s) { return fleet.window(server, s); },
        [&](double* s) { return fleet.window(echo, s); });
    fprintf(out,
            "keepalive quick path (switch on), %d lines: server %.0f/s (%.1f us each), bare UDP "
            "echo %.0f/s (%.1f us), ratio %.2f\n",
            kLines, c.server_rate, 1e6 / c.server_rate, c.ceiling_rate, 1e6 / c.ceiling_rate,
            c.ratio());
    fflush(out);
  }

  Registry reg;
  std::vector<std::pair<std::string, std::string>> keys;
  for (int i = 0; i < kRegistryLines; ++i) {
    ka_line* l = reg.add_at_head(i + 1);
    l->name = "line-" + std::to_string(100000 + i);
    l->password = "password" + std::to_string(i % 97);
    keys.emplace_back(l->name, l->password);
  }
  reg.reindex();
  const double indexed = lookup_rate(keys, seconds / 8, [&](const std::string& n, const std::string& p) {
    return reg.find_by_credentials(n, p);
  });
  const double walked = lookup_rate(keys, seconds / 8, [&](const std::string& n, const std::string& p) {
    for (ka_line* l = reg.kahead; l != nullptr; l = l->next) {
      if (l->name == n && l->password == p) return l;
    }
    return static_cast<ka_line*>(nullptr);
  });
  fprintf(out, "lookup by credentials, %d lines: index %.0f/s, walk of kahead %.0f/s, ratio %.0f\n",
          kRegistryLines, indexed, walked, indexed / walked);
  return 0;
}
