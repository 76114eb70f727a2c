// The web interface's settings file: any content, any length of line.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "base/config.h"
#include "fuzz/fuzz_target.h"

FUZZ_TARGET(config) {
  static const std::string path = "/tmp/zovezeri-fuzz-config-" + std::to_string(getpid());
  FILE* f = fopen(path.c_str(), "w");
  if (f == nullptr) return 0;
  fwrite(data, 1, size, f);
  fclose(f);
  zovezeri::Config cfg;
  zovezeri::getcfg(cfg, path.c_str());
  return 0;
}
