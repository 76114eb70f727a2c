// Prometheus text metrics over HTTP on 127.0.0.1:`$metricsport`, served from
// the worker's own loop.
//
// When metrics are on, the loop waits on one epoll set that holds the UDP
// socket, the listening socket and the open scrape connections; after the
// wake-up the metrics work is done without blocking (accept, read the
// request, write the answer) and the loop learns whether a datagram waits. Requests
// are bounded (4 KiB), each connection gets one short answer and is closed,
// connections are bounded in number (at the bound a new one closes the
// longest idle) and dropped after 10 s, so a scraper can never stall the
// UDP path, and idle connections can never lock a scraper out.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zovezeri {

struct Worker;

// The loop's wait in seconds: the scheduler's time-out, shortened to one
// second while scripts wait for a free place (they start at the next reap).
long loop_wait(long scheduler_timeout, size_t scripts_queued);

// Waits up to the time-out for a datagram on `phpsock`, serving scrapes
// meanwhile when metrics are on. Returns as select does for `phpsock`: >0 a
// datagram waits, 0 none (a scrape may have been served), -1 the wait
// failed. Every loop that waits on the socket waits through this.
int wait_for_datagram(Worker& w, long seconds, long useconds);

// The metrics page of `w` at `now`.
std::string render_metrics(Worker& w, int32_t now);

// The answer to one HTTP request head: the metrics for "GET /metrics"
// (or "GET /"), 404 for another path, 405 for another method.
std::string http_answer(const std::string& request_head, Worker& w, int32_t now);

class MetricsServer {
 public:
  static constexpr size_t kMaxRequest = 4096;
  static constexpr size_t kMaxConnections = 16;
  static constexpr int32_t kIdleSeconds = 10;

  MetricsServer() = default;
  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  // Listens on 127.0.0.1:port and builds the epoll set with `phpsock`.
  // Returns 0, or -1 (logged) when the port cannot be had: the worker then
  // serves without metrics.
  int open(int port, int phpsock, int32_t now);
  bool enabled() const { return epfd_ >= 0; }
  // One wait on the epoll set through the worker's clock, then the metrics
  // work that is ready. As wait_for_datagram.
  int wait(Worker& w, long seconds, long useconds);
  int32_t started() const { return started_; }

 private:
  struct Conn {
    int fd = -1;
    std::string in;
    std::string out;
    size_t sent = 0;
    int32_t since = 0;
    uint64_t active = 0;  // order of its last progress (accept, read, write)
  };
  void accept_all(int32_t now);
  void on_ready(Conn& c, Worker& w, int32_t now);
  void close_conn(size_t i);
  void close_longest_idle();
  int epfd_ = -1;
  int listen_fd_ = -1;
  int phpsock_ = -1;
  int32_t started_ = 0;
  std::vector<Conn> conns_;
  uint64_t activity_ = 0;  // counts progress on any connection
};

}  // namespace zovezeri
