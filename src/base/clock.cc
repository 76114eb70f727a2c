/*
 * Implements the Clock seam with the system's time calls and select or epoll waits.
 */
#include "base/clock.h"

#include <sys/select.h>
#include <unistd.h>

#include <ctime>

namespace zovezeri {

int32_t RealClock::now() { return static_cast<int32_t>(time(nullptr)); }

timeval RealClock::now_tv() {
  timeval tv;
  gettimeofday(&tv, nullptr);
  return tv;
}

int RealClock::wait_readable(int fd, long seconds, long useconds) {
  fd_set rset;
  FD_ZERO(&rset);
  FD_SET(fd, &rset);
  timeval tv{seconds, useconds};
  return select(fd + 1, &rset, nullptr, nullptr, &tv);
}

int RealClock::wait_events(int epfd, epoll_event* events, int max, long seconds, long useconds) {
  // Microseconds round up to whole milliseconds, so 1 s and 1 µs waits 1001 ms and a nonzero wait
  // never becomes zero.
  const long ms = seconds * 1000 + (useconds + 999) / 1000;
  return epoll_wait(epfd, events, max, static_cast<int>(ms));
}

void RealClock::sleep_seconds(unsigned seconds) { sleep(seconds); }

}  // namespace zovezeri
