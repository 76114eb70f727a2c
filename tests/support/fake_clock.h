// A clock the test moves. Waiting on the socket never blocks: a datagram
// already queued is reported at once, otherwise the wait's whole time-out
// passes on the fake clock.
#pragma once

#include <poll.h>
#include <sys/time.h>

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "base/clock.h"

namespace zovezeri::testing {

class FakeClock : public Clock {
 public:
  explicit FakeClock(int32_t start = 1800000000) : now_(start) { moved(); }
  int32_t now() override { return now_; }
  timeval now_tv() override { return timeval{now_, usec_}; }
  int wait_readable(int fd, long seconds, long useconds) override {
    waits.push_back(seconds);
    if (before_wait) before_wait(fd);
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, 0);
    if (r == 0) advance(seconds + (useconds >= 500000 ? 1 : 0));
    return r;
  }
  void sleep_seconds(unsigned seconds) override { advance(seconds); }
  void advance(int32_t seconds) {
    now_ += seconds;
    moved();
  }
  void set(int32_t t) {
    now_ = t;
    moved();
  }
  // A datagram that arrived at wall-clock `stamp` arrived at the fake time
  // of that moment: a test that lets replies queue and then moves the clock
  // plays a worker that stalled while they came.
  int32_t arrived_at(const timeval& stamp) override {
    const int64_t at = micros(stamp);
    for (auto it = history_.rbegin(); it != history_.rend(); ++it) {
      if (it->first <= at) return it->second;
    }
    return history_.front().second;
  }

  std::vector<long> waits;  // every select time-out asked for, in order
  // Runs at the start of every wait: the peers of a nested loop (gateways in
  // a send dialogue) answer here, in the test's own thread.
  std::function<void(int fd)> before_wait;

 private:
  static int64_t micros(const timeval& tv) { return int64_t{tv.tv_sec} * 1000000 + tv.tv_usec; }
  void moved() {
    timeval tv;
    gettimeofday(&tv, nullptr);
    history_.emplace_back(micros(tv), now_);
  }

  int32_t now_;
  long usec_ = 0;
  std::vector<std::pair<int64_t, int32_t>> history_;  // wall-clock microseconds -> fake second
};

}  // namespace zovezeri::testing
