// zovezeri [-d] [configuration file [log file]]
// zovezeri --version | --help  (print and end; no daemon starts)
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/config.h"
#include "base/settings_file.h"
#include "core/supervisor.h"
#include "store/log.h"

int main(int argc, char** argv) {
  const zovezeri::CommandLine cl = zovezeri::parse_cmdline(argc, argv);
  if (cl.action == zovezeri::CommandLine::kVersion) {
    printf("zovezeri %s\n", zovezeri::kVersion);
    return 0;
  }
  if (cl.action == zovezeri::CommandLine::kHelp) {
    fputs(zovezeri::usage_text(), stdout);
    return 0;
  }
  if (cl.action == zovezeri::CommandLine::kUsageError) {
    fprintf(stderr, "zovezeri: unknown option %s\n", cl.bad_option.c_str());
    fputs(zovezeri::usage_text(), stderr);
    return 2;
  }
  // The settings file before anything binds or writes: one named on the
  // command line that cannot be read, or is a folder, stops the start (the
  // defaults would reach whatever database they name and reset its lines);
  // only the default path without a file keeps the defaults.
  const bool named = !cl.real_argv.empty();
  const std::string settings = named ? cl.real_argv[0] : zovezeri::Config().cfgfile;
  if (const std::string why = zovezeri::settings_file_problem(settings, named); !why.empty()) {
    fprintf(stderr, "zovezeri: %s; nothing started\n", why.c_str());
    return 2;
  }
  // Settings the server cannot start with (an instance name that is no
  // name, a `$dbhost` with no usable host) stop it here, said aloud, before
  // it detaches. The worker reads the file again at each start.
  {
    zovezeri::Config cfg;
    const std::string path = cl.real_argv.empty() ? cfg.cfgfile : cl.real_argv[0];
    zovezeri::read_settings(cfg, path.c_str(), nullptr);  // unreadable: the worker says
    if (!cfg.refused.empty()) {
      if (cl.real_argv.size() >= 2) zovezeri::set_logfile(cl.real_argv[1]);
      for (const auto& [key, why] : cfg.refused)
        zovezeri::WriteToLog("%s: the server does not start", why.c_str());
      return 2;
    }
  }
  // Started by systemd as a notify service, the supervisor stays the
  // process systemd started (its worker says when it is ready); otherwise it
  // detaches. There the log's entries also go to the standard error systemd
  // gave (the journal), with their priority; the traces do not, unless -d.
  const bool notify_service = getenv("NOTIFY_SOCKET") != nullptr;
  if (notify_service) {
    const int journal = cl.debug ? STDERR_FILENO : fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    if (journal >= 0) zovezeri::set_log_stream(journal);
  }
  if (zovezeri::daemon(1, cl.debug ? 1 : 0, notify_service ? 0 : 1) < 0) {
    perror("daemon");
    exit(2);
  }
  return zovezeri::supervise(cl.real_argv);
}
