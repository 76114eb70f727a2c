#include "core/main_loop.h"

#include <cerrno>
#include <csignal>
#include <cstdio>

#include "core/dispatcher.h"
#include "core/metrics.h"
#include "core/worker.h"
#include "notify/notify.h"
#include "lines/background_cmd.h"
#include "lines/registry.h"
#include "outbound/scheduler.h"
#include "store/log.h"
#include "ussd/plan_schedule.h"

namespace zovezeri {

bool scheduler_due(const LoopTiming& t, int32_t now, bool job_queued) {
  if (now - t.interval >= t.last_run) return true;
  if (t.flag == kMaybeDue) return job_queued || (now >= t.next_due && now > t.last_run);
  return t.flag != 0;
}

long wait_after_scheduler(long cron_wait) { return cron_wait < kMaxWait ? cron_wait : kMaxWait; }

MainLoop::MainLoop(Worker& w) : w_(w) { t_.last_run = w.clock.now(); }

namespace {

volatile sig_atomic_t g_stop_requested = 0;
void on_stop_request(int) { g_stop_requested = 1; }

}  // namespace

void note_stop_requests() {
  struct sigaction sa {};
  sa.sa_handler = on_stop_request;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
}

int MainLoop::pass() {
  // Scripts waiting for a free place start at the next reap: wake at least
  // once a second while any wait.
  const long timeout = loop_wait(t_.timeout, w_.scripts.queued());
  printf("sleep:%lds, %ldus\n", timeout, 0L);
  int nready = wait_for_datagram(w_, timeout, 0);
  printf("only phpsock nready:%d\n", nready);
  if (nready == -1 && errno == EINTR) nready = 0;  // a signal: the stop is looked at below
  if (nready == -1) {
    perror("select error");
    return -1;
  }
  if (nready > 0) t_.flag = phpsock_callback(w_);
  periodic(w_.clock.now());
  return stop_step(w_.clock.now());
}

bool begin_drain(Worker& w) {
  if (!g_stop_requested) return false;
  if (!w.draining) {
    w.draining = true;
    w.drain_started = w.clock.now();
    WriteToLogAt(kLogNotice, "stopping: no new SMS is started; waiting for those in flight");
  }
  return true;
}

int MainLoop::stop_step(int32_t now) {
  if (!begin_drain(w_)) return 0;
  t_.timeout = 1;
  const int left = in_flight();
  if (left == 0 && w_.pending_results.empty()) {
    WriteToLogAt(kLogNotice, "stopped: every SMS in flight has its result");
    return 1;
  }
  if (now - w_.drain_started >= kDrainSeconds || now < w_.drain_started) {
    WriteToLogAt(kLogWarning, "stopped with %d SMS in flight and %zu results not stored "
                 "(they are taken up at the next start)",
                 left, w_.pending_results.size());
    return 1;
  }
  return 0;
}

int MainLoop::in_flight() const { return w_.send_engine.lines_in_flight(); }


void MainLoop::periodic(int32_t now) {
  periodic_passes(w_, now, [&] {
    printf("cronflag:%d", t_.flag);
    // A running job to resume (after a restart or a take-over) is tried
    // every kMaxWait seconds until its lines are back.
    const bool resume = !w_.scheduler.resume.empty() && now - t_.last_run >= kMaxWait;
    if (resume || scheduler_due(t_, now, w_.job_queued)) {
      t_.last_run = now;
      w_.job_queued = false;
      int cron_wait;
      while ((cron_wait = checkcron(w_)) <= 0) {
      }
      t_.next_due = now + cron_wait;
      t_.timeout = wait_after_scheduler(cron_wait);
    } else {
      t_.timeout = kMaxWait;
    }
    t_.interval = 30;
  });
}

// The periodic passes, in order; each keeps its own minimum interval.
void periodic_passes(Worker& w, int32_t now, const std::function<void()>& scheduler_step) {
  auto_ussd_check(w, now);       // 1. background commands, USSD jobs, daily reset, plans (62 s)
  report_check(w, 0);            // 2. outage reports, at most every 30 s
  if (scheduler_step) scheduler_step();  // 3. the message scheduler (main loop only)
  mivoka_timeout(w);             // 4. silent lines go offline, at most every 6 s
  if (w.send_engine_timer.due(now)) w.send_engine.send_sms_init(w, 0);  // first load, 35 s in
  w.send_engine.reload_check(w, now);  // late and dropped destinations, every 20 s
  w.send_engine.check_send_timeout(w);  // 5. send-engine resends, at most once a second
  retry_send_results(w, now);           //    send results the database refused, every 2 s
  w.cluster.pass(w, now);        // 6. heartbeat and take-over (5 s), ended jobs (30 s)
  w.scripts.reap();
}

int MainLoop::run() {
  int r;
  while ((r = pass()) == 0) {
  }
  return r == 1 ? 0 : -1;
}

}  // namespace zovezeri
