// The cost of metrics to the UDP path: REMAIN round trips and keepalive
// round trips of 200 lines through a worker with metrics off and on (on: a
// scraper reads the page every 200 ms, far more often than Prometheus). The
// two modes alternate in rounds, their order swapped every round, and the
// best round of each counts, so load from elsewhere on the machine falls on
// both alike. Prints rates and the ratio on/off (goal >= 0.95).
//
//   eval "$(scripts/mariadb-local start /tmp/zdb)"; build/normal/bench_metrics [seconds per round]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/bench_util.h"
#include "support/test_db.h"
#include "support/udp_peer.h"

using namespace zovezeri::testing;

namespace {

constexpr int kLines = 200;

std::string keepalive(int i) {
  return "req:" + std::to_string(i + 1) + ";id:L" + std::to_string(i) + ";pass:pw" +
         std::to_string(i) +
         ";num:+155501;signal:25;gsm_status:LOGIN;voip_status:REGISTERED;voip_state:IDLE;"
         "remain_time:-1;disable_status:0;";
}

// Sequential round trips for `seconds`, cycling through `datagrams`.
double round_trips(int port, const std::vector<std::string>& datagrams, double seconds) {
  UdpPeer peer;
  long trips = 0;
  size_t next = 0;
  const auto start = SteadyClock::now();
  while (seconds_since(start) < seconds) {
    peer.send(port, datagrams[next]);
    next = (next + 1) % datagrams.size();
    if (peer.recv(1000)) ++trips;
  }
  return trips / seconds_since(start);
}

int free_tcp_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// Scrapes 127.0.0.1:port every 200 ms until destroyed; counts good pages.
class Scraper {
 public:
  explicit Scraper(int port) : port_(port), thread_([this] { run(); }) {}
  ~Scraper() {
    stop_ = true;
    thread_.join();
  }
  long pages() const { return pages_; }

 private:
  void run() {
    while (!stop_) {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(port_));
      timeval tv{2, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::string page;
      if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        const char req[] = "GET /metrics HTTP/1.0\r\n\r\n";
        send(fd, req, sizeof req - 1, MSG_NOSIGNAL);
        char buf[8192];
        ssize_t n;
        while ((n = recv(fd, buf, sizeof buf, 0)) > 0) page.append(buf, static_cast<size_t>(n));
      }
      close(fd);
      if (page.find("zovezeri_lines_online") != std::string::npos) ++pages_;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
  int port_;
  std::atomic<bool> stop_{false};
  std::atomic<long> pages_{0};
  std::thread thread_;
};

struct Rates {
  double remain = 0, keepalive = 0;
};

Rates measure(const std::string& dbname, bool metrics, double seconds, long* pages) {
  const int mport = metrics ? free_tcp_port() : 0;
  ThreadedWorker worker(dbname, mport);
  std::unique_ptr<Scraper> scraper;
  if (metrics) scraper = std::make_unique<Scraper>(mport);
  std::vector<std::string> keepalives;
  for (int i = 0; i < kLines; ++i) keepalives.push_back(keepalive(i));
  Rates r;
  round_trips(worker.port(), keepalives, 0.3);  // warm-up: every line online
  r.remain = round_trips(worker.port(), {"REMAIN:1;id:L1;password:p;remain:120"}, seconds);
  r.keepalive = round_trips(worker.port(), keepalives, seconds);
  if (scraper) *pages += scraper->pages();
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? atof(argv[1]) : 1.5;
  TestDb db("bench_metrics");
  std::string rows;
  for (int i = 0; i < kLines; ++i)
    rows += std::string(i ? "," : "") + "(" + std::to_string(i + 1) + ",'L" + std::to_string(i) +
            "','pw" + std::to_string(i) + "')";
  db.exec("insert into mivo (id,name,password) values " + rows);
  NoopPhpFolder folder("bench-metrics");

  Rates off, on;
  long pages = 0;
  for (int round = 0; round < 6; ++round) {
    // The order changes every round, so neither mode always runs warm.
    Rates a, b;
    if (round % 2 == 0) {
      a = measure(db.name(), false, seconds, &pages);
      b = measure(db.name(), true, seconds, &pages);
    } else {
      b = measure(db.name(), true, seconds, &pages);
      a = measure(db.name(), false, seconds, &pages);
    }
    off.remain = std::max(off.remain, a.remain);
    off.keepalive = std::max(off.keepalive, a.keepalive);
    on.remain = std::max(on.remain, b.remain);
    on.keepalive = std::max(on.keepalive, b.keepalive);
  }
  printf("REMAIN round trips/s: metrics on %.0f, off %.0f, ratio %.2f (goal >= 0.95)\n", on.remain,
         off.remain, on.remain / off.remain);
  printf("keepalive round trips/s (%d lines): metrics on %.0f, off %.0f, ratio %.2f (goal >= 0.95)\n",
         kLines, on.keepalive, off.keepalive, on.keepalive / off.keepalive);
  printf("pages scraped meanwhile: %ld\n", pages);
  return 0;
}
