#include "core/worker.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "base/settings_file.h"
#include "core/main_loop.h"
#include "core/readiness.h"
#include "core/supervisor.h"
#include "base/net.h"
#include "base/text.h"
#include "inbound/auto_send.h"
#include "notify/notify.h"
#include "lines/registry.h"
#include "store/log.h"
#include "ussd/plan_schedule.h"

namespace zovezeri {
namespace {
constexpr const char* kModule = "zovezeri";
constexpr unsigned kRefusedSettingsWait = 60;

// A settings file that cannot be used (it went away or became unreadable
// since the start, which checked it): this worker waits for it, saying why
// once a minute, and never runs on the defaults.
void wait_for_settings(const std::string& path, bool named) {
  int64_t said_at = 0;
  for (;;) {
    const std::string why = settings_file_problem(path, named);
    if (why.empty()) return;
    const int64_t now = time(nullptr);
    if (said_at == 0 || now - said_at >= 60) {
      WriteToLogAt(kLogErr, "%s; the worker waits for it", why.c_str());
      service_status(why);
      said_at = now;
    }
    sleep(1);
  }
}

}  // namespace

int worker_start(Worker& w) {
  // The socket first: a worker that cannot serve (its port taken by a
  // running server) must not reset the lines or free the cards that the
  // running one holds.
  if (w.phpsock < 0) w.phpsock = bind_phpsock(w.cfg.phpport);
  if (w.phpsock < 0) return -1;
  w.cluster.take_peers(w);
  w.db.db_init();
  // The heartbeat first: the other instances see this one alive before it
  // resets its own rows.
  w.cluster.start_beat(w, w.clock.now());
  WriteToLog("instance %s", w.cluster.name().c_str());
  DLOG_STEP(kModule);
  mivoka_init(w);
  DLOG_STEP(kModule);
  // Running jobs of an earlier worker of this instance go on, not closed.
  w.cluster.resume_after_restart(w);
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
  wait_for_settings(real_argv.empty() ? cfg.cfgfile : real_argv[0], !real_argv.empty());
  getcfg(cfg, real_argv.empty() ? nullptr : real_argv[0].c_str());
  RealClock clock;
  // The file changed since the server started into one it cannot serve
  // with: said once a minute, and nothing is served under a wrong name.
  if (!cfg.refused.empty()) {
    for (const auto& [key, why] : cfg.refused)
      WriteToLog("%s: the worker does not serve (the settings are read again in %u s)",
                 why.c_str(), kRefusedSettingsWait);
    clock.sleep_seconds(kRefusedSettingsWait);
    return -1;
  }
  Worker w(cfg, clock);
  // The port first: a worker that cannot have it says why (once a minute
  // while it lasts; the supervisor starts the next one a second later).
  w.phpsock = bind_phpsock(cfg.phpport);
  if (w.phpsock < 0) {
    const int err = errno;
    const std::string why = strprintf("cannot bind UDP port %d: %s (is another server running?)",
                                      cfg.phpport, strerror(err));
    service_status(why + "; trying again every second");
    if (g_bind_failure_logged_at == 0 || clock.now() - g_bind_failure_logged_at >= 60) {
      WriteToLogAt(kLogErr, "%s; trying again every second", why.c_str());
      return kExitBindLogged;
    }
    return kExitBindQuiet;
  }
  if (g_bind_failure_logged_at != 0) WriteToLogAt(kLogNotice, "UDP port %d is free again", cfg.phpport);
  for (const std::string& warning : cfg.warnings) WriteToLogAt(kLogWarning, "%s", warning.c_str());
  if (const char* n = getenv("ZOVEZERI_STOP_AFTER_STORE"); n != nullptr && *n != '\0')
    w.stop_after_store = to_int_saturated(n);
  // Until its database answers the worker does not serve: the service
  // manager's status and the operator's tool (on this machine) say why.
  StatusSocket status;
  status.open(cfg.phpport);
  w.db.waiting = [&](const std::string& cause, int seconds) {
    const std::string text = "waiting for the database " + cause;
    service_status(text);
    status.serve(seconds * 1000, text);
  };
  DLOG_STEP(kModule);
  if (worker_start(w) != 0) return -1;
  w.db.waiting = nullptr;
  status.close();
  // Serving: the port bound, the database connected, the lines loaded.
  const std::string serving = strprintf("serving UDP port %d", cfg.phpport);
  WriteToLogAt(kLogNotice, "Server Start!");
  service_ready(serving);
  w.db.on_state = [serving](bool up, const std::string& cause) {
    service_status(up ? serving : serving + "; the database cannot be used: " + cause);
  };
  note_stop_requests();
  MainLoop loop(w);
  return loop.run();
}

}  // namespace zovezeri
