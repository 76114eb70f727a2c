// The clock seam: every timer of the server reads time through a Clock, and
// every wait of the main loop and of the database connect goes through it, so
// a test can move time instead of sleeping.
#pragma once

#include <sys/epoll.h>
#include <sys/time.h>

#include <cstdint>

namespace zovezeri {

class Clock {
 public:
  virtual ~Clock() = default;
  // Whole seconds since the epoch.
  virtual int32_t now() = 0;
  // Seconds and microseconds.
  virtual timeval now_tv() = 0;
  // Waits until `fd` is readable or `seconds` have passed. Returns what
  // select returns: >0 readable, 0 timed out, -1 error.
  virtual int wait_readable(int fd, long seconds, long useconds) = 0;
  // Waits until the epoll set `epfd` has events or the time has passed;
  // fills `events`. Returns their number, 0 on time-out, -1 on error. By
  // default the wait is wait_readable's, so a test clock moves its time as
  // it does there.
  virtual int wait_events(int epfd, epoll_event* events, int max, long seconds, long useconds) {
    const int r = wait_readable(epfd, seconds, useconds);
    return r <= 0 ? r : epoll_wait(epfd, events, max, 0);
  }
  virtual void sleep_seconds(unsigned seconds) = 0;
  // This clock's whole second at the moment the kernel stamped a datagram's
  // arrival (`stamp`, wall-clock time).
  virtual int32_t arrived_at(const timeval& stamp) { return static_cast<int32_t>(stamp.tv_sec); }
};

class RealClock : public Clock {
 public:
  int32_t now() override;
  timeval now_tv() override;
  int wait_readable(int fd, long seconds, long useconds) override;
  // One epoll_wait (the time-out rounded up to whole milliseconds).
  int wait_events(int epfd, epoll_event* events, int max, long seconds, long useconds) override;
  void sleep_seconds(unsigned seconds) override;
};

}  // namespace zovezeri
