// The web interface's settings file: any content, any length of line.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "base/config.h"
#include "fuzz/fuzz_target.h"

FUZZ_TARGET(config) {
  // A file of its own for every run, made new (never one that exists, nor
  // a link), in $TMPDIR (or /tmp), and removed once it has been read.
  const char* tmp = getenv("TMPDIR");
  std::string path = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                     "/zovezeri-fuzz-config-XXXXXX";
  const int fd = mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return 0;
  size_t written = 0;
  while (written < size) {
    const ssize_t n = write(fd, data + written, size - written);
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  close(fd);
  if (written == size) {
    zovezeri::Config cfg;
    zovezeri::getcfg(cfg, path.c_str());
  }
  unlink(path.c_str());
  return 0;
}
