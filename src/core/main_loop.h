// The main loop: wait on `phpsock` (2 s the first time, never more than
// 5 s), dispatch at most one datagram, then run the periodic passes.
#pragma once

#include <cstdint>

namespace zovezeri {

struct Worker;

inline constexpr long kFirstWait = 2;
inline constexpr long kMaxWait = 5;

struct LoopTiming {
  long timeout = kFirstWait;  // select time-out, seconds
  int32_t last_run = 0;       // last scheduler run
  int interval = 60;          // scheduler interval: 60 on the first pass, then 30
  int flag = 0;               // result of the latest dispatch
  int32_t next_due = 0;       // when the last run said the next job is due
};

// Whether the scheduler runs on this pass: its interval has passed since its
// last run, or the latest dispatch asked for it (a RECEIVE only when it
// queued a job, or when the next job's time has come and the last run is a
// second old: nothing new can be due otherwise).
bool scheduler_due(const LoopTiming& t, int32_t now, bool job_queued = false);
// The next select time-out after the scheduler asked to sleep `cron_wait`.
long wait_after_scheduler(long cron_wait);

// How long a stopping worker waits for the SMS in flight: a SEND resent
// twice for want of an answer (the supervisor kills it after 14 s, the
// service manager after 15 s).
inline constexpr int32_t kDrainSeconds = 12;

// SIGTERM in a worker: noted here; the loop then drains and ends.
void note_stop_requests();
// Once a stop was asked: the worker starts draining (said once in the log);
// false otherwise. Loops that wait for datagrams call it after each wait.
bool begin_drain(Worker& w);

class MainLoop {
 public:
  explicit MainLoop(Worker& w);
  // One pass: wait, dispatch, periodic work. -1 when select failed, 1 when
  // the worker was asked to stop and has nothing in flight any more.
  int pass();
  // Passes until select fails or the stop is done; returns -1 or 0.
  int run();
  const LoopTiming& timing() const { return t_; }

 private:
  void periodic(int32_t now);
  // Asked to stop: starts draining, and 1 once it is done.
  int stop_step(int32_t now);
  int in_flight() const;
  Worker& w_;
  LoopTiming t_;
};

}  // namespace zovezeri
