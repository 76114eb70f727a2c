// zovezeri [-d] [configuration file [log file]]
// zovezeri --version | --help  (print and end; no daemon starts)
#include <cstdio>
#include <cstdlib>

#include "base/config.h"
#include "core/supervisor.h"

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
  // Started by systemd as a notify service, the supervisor stays the
  // process systemd started (its worker says when it is ready); otherwise it
  // detaches.
  const bool notify_service = getenv("NOTIFY_SOCKET") != nullptr;
  if (zovezeri::daemon(1, cl.debug ? 1 : 0, notify_service ? 0 : 1) < 0) {
    perror("daemon");
    exit(2);
  }
  return zovezeri::supervise(cl.real_argv);
}
