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
  if (zovezeri::daemon(1, cl.debug ? 1 : 0) < 0) {
    perror("daemon");
    exit(2);
  }
  return zovezeri::supervise(cl.real_argv);
}
