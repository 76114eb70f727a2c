#include "core/worker.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "core/main_loop.h"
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

// Tells systemd (a notify service) that the worker serves: its socket is
// bound. Nothing without $NOTIFY_SOCKET.
void notify_ready() {
  const char* path = getenv("NOTIFY_SOCKET");
  if (path == nullptr || (path[0] != '/' && path[0] != '@')) return;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const size_t len = strnlen(path, sizeof a.sun_path);
  if (len >= sizeof a.sun_path) return;
  memcpy(a.sun_path, path, len);
  if (a.sun_path[0] == '@') a.sun_path[0] = '\0';  // an abstract socket
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  const char kReady[] = "READY=1";
  sendto(fd, kReady, sizeof kReady - 1, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&a),
         static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len));
  close(fd);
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
    if (g_bind_failure_logged_at == 0 || clock.now() - g_bind_failure_logged_at >= 60) {
      WriteToLog("cannot bind UDP port %d: %s (is another server running?); trying again every "
                 "second",
                 cfg.phpport, strerror(err));
      return kExitBindLogged;
    }
    return kExitBindQuiet;
  }
  if (g_bind_failure_logged_at != 0) WriteToLog("UDP port %d is free again", cfg.phpport);
  WriteToLog("Server Start!");
  for (const std::string& warning : cfg.warnings) WriteToLog("%s", warning.c_str());
  notify_ready();
  if (const char* n = getenv("ZOVEZERI_STOP_AFTER_STORE"); n != nullptr && *n != '\0')
    w.stop_after_store = to_int_saturated(n);
  DLOG_STEP(kModule);
  if (worker_start(w) != 0) return -1;
  MainLoop loop(w);
  return loop.run();
}

}  // namespace zovezeri
