// zovezeri [-d] [configuration file [log file]]
#include <cstdio>
#include <cstdlib>

#include "base/config.h"
#include "core/supervisor.h"

int main(int argc, char** argv) {
  const zovezeri::CommandLine cl = zovezeri::parse_cmdline(argc, argv);
  if (zovezeri::daemon(1, cl.debug ? 1 : 0) < 0) {
    perror("daemon");
    exit(2);
  }
  return zovezeri::supervise(cl.real_argv);
}
