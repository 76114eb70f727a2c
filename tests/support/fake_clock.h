// A clock the test moves. Waiting on the socket never blocks: a datagram
// already queued is reported at once, otherwise the wait's whole time-out
// passes on the fake clock.
#pragma once

#include <poll.h>

#include <functional>
#include <vector>

#include "base/clock.h"

namespace zovezeri::testing {

class FakeClock : public Clock {
 public:
  explicit FakeClock(int32_t start = 1800000000) : now_(start) {}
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
  void advance(int32_t seconds) { now_ += seconds; }
  void set(int32_t t) { now_ = t; }

  std::vector<long> waits;  // every select time-out asked for, in order
  // Runs at the start of every wait: the peers of a nested loop (gateways in
  // a send dialogue) answer here, in the test's own thread.
  std::function<void(int fd)> before_wait;

 private:
  int32_t now_;
  long usec_ = 0;
};

}  // namespace zovezeri::testing
