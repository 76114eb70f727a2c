#include "core/worker.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include "core/main_loop.h"
#include "base/net.h"
#include "inbound/auto_send.h"
#include "notify/notify.h"
#include "lines/registry.h"
#include "store/log.h"
#include "ussd/plan_schedule.h"

namespace zovezeri {
namespace {
constexpr const char* kModule = "zovezeri";
}

int worker_start(Worker& w) {
  // The socket first: a worker that cannot serve (its port taken by a
  // running server) must not reset the lines or free the cards that the
  // running one holds.
  w.phpsock = bind_phpsock(w.cfg.phpport);
  if (w.phpsock < 0) return -1;
  w.db.db_init();
  DLOG_STEP(kModule);
  mivoka_init(w);
  DLOG_STEP(kModule);
  auto_send_init(w);
  DLOG_STEP(kModule);
  auto_ussd_init(w);
  DLOG_STEP(kModule);
  report_init(w);
  DLOG_STEP(kModule);
  set_disable_status(w);
  DLOG_STEP(kModule);
  if (w.cfg.metricsport > 0) w.metrics.open(w.cfg.metricsport, w.phpsock, w.clock.now());
  DLOG_STEP(kModule);
  return 0;
}

int real_main(const std::vector<std::string>& real_argv) {
  // The supervisor's restart handler must not run in the worker: the
  // worker's only children are the scripts, which it reaps itself.
  signal(SIGCHLD, SIG_DFL);
  Config cfg;
  if (real_argv.size() >= 2) {
    cfg.logfile = real_argv[1];
    set_logfile(cfg.logfile);
  }
  getcfg(cfg, real_argv.empty() ? nullptr : real_argv[0].c_str());
  WriteToLog("Server Start!");
  DLOG_STEP(kModule);
  RealClock clock;
  Worker w(cfg, clock);
  if (worker_start(w) != 0) return -1;
  MainLoop loop(w);
  return loop.run();
}

}  // namespace zovezeri
