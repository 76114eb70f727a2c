// The cost of metrics to the UDP path: REMAIN round trips and keepalive
// round trips of 200 lines through a worker with metrics on (scraped every
// 200 ms, far more often than Prometheus does) against one with metrics off.
// Both workers run side by side and are driven in alternating bursts of
// 20 ms, so load from elsewhere on the machine falls on both alike. Prints
// rates and the ratio on/off (goal >= 0.95).
//
//   eval "$(scripts/mariadb-local start /tmp/zdb)"; build/normal/bench_metrics [seconds per kind]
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

// Round trips counted over many short bursts, alternating between two
// workers: what falls on the machine meanwhile falls on both alike.
struct Tally {
  long trips = 0;
  double seconds = 0;
  double rate() const { return seconds > 0 ? trips / seconds : 0; }
};

void burst(UdpPeer& peer, int port, const std::vector<std::string>& datagrams, size_t* next,
           double seconds, Tally* t) {
  const auto start = SteadyClock::now();
  while (seconds_since(start) < seconds) {
    peer.send(port, datagrams[*next]);
    *next = (*next + 1) % datagrams.size();
    if (peer.recv(1000)) ++t->trips;
  }
  t->seconds += seconds_since(start);
}

// Ratio on/off of the round-trip rate for `datagrams`, in pairs of bursts
// of 20 ms for `seconds` in all. The median of the pairs' ratios is the
// figure: a burst that another process on the machine starved moves it
// little.
void compare(FILE* out, const char* what, int off_port, int on_port,
             const std::vector<std::string>& datagrams, double seconds) {
  UdpPeer peer;
  Tally off, on;
  std::vector<double> ratios;
  size_t next = 0;
  const auto start = SteadyClock::now();
  for (int i = 0; seconds_since(start) < seconds; ++i) {
    Tally a, b;  // this pair: off, on
    // The order changes every pair, so neither worker always goes first.
    burst(peer, i % 2 ? off_port : on_port, datagrams, &next, 0.02, i % 2 ? &a : &b);
    burst(peer, i % 2 ? on_port : off_port, datagrams, &next, 0.02, i % 2 ? &b : &a);
    if (a.rate() > 0) ratios.push_back(b.rate() / a.rate());
    off.trips += a.trips;
    off.seconds += a.seconds;
    on.trips += b.trips;
    on.seconds += b.seconds;
  }
  std::sort(ratios.begin(), ratios.end());
  const double median = ratios.empty() ? 0 : ratios[ratios.size() / 2];
  fprintf(out,
          "%s round trips/s: metrics on %.0f, off %.0f; ratio on/off, median of %zu burst "
          "pairs %.2f (goal >= 0.95), of the totals %.2f\n",
          what, on.rate(), off.rate(), ratios.size(), median, on.rate() / off.rate());
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? atof(argv[1]) : 6.0;
  TestDb db("bench_metrics");
  std::string rows;
  for (int i = 0; i < kLines; ++i)
    rows += std::string(i ? "," : "") + "(" + std::to_string(i + 1) + ",'L" + std::to_string(i) +
            "','pw" + std::to_string(i) + "')";
  db.exec("insert into mivo (id,name,password) values " + rows);
  NoopPhpFolder folder("bench-metrics");

  // The workers send standard output to /dev/null: the results go here.
  FILE* out = fdopen(dup(STDOUT_FILENO), "w");
  setvbuf(out, nullptr, _IOLBF, 0);
  // Both workers run at once (one with metrics, scraped); only one is
  // driven at a time.
  const int mport = free_tcp_port();
  ThreadedWorker off(db.name(), 0);
  ThreadedWorker on(db.name(), mport);
  Scraper scraper(mport);
  std::vector<std::string> keepalives;
  for (int i = 0; i < kLines; ++i) keepalives.push_back(keepalive(i));
  round_trips(off.port(), keepalives, 0.3);  // warm-up: every line online
  round_trips(on.port(), keepalives, 0.3);
  compare(out, "REMAIN", off.port(), on.port(), {"REMAIN:1;id:L1;password:p;remain:120"}, seconds);
  compare(out, "keepalive (200 lines)", off.port(), on.port(), keepalives, seconds);
  fprintf(out, "pages scraped meanwhile: %ld\n", scraper.pages());
  fclose(out);
  return 0;
}
