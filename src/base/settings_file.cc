/*
 * Checks the settings file before use: stat tells a missing path from a folder, and a trial open,
 * closed at once, proves it can be read.
 */
#include "base/settings_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zovezeri {

std::string settings_file_problem(const std::string& path, bool named) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    // Only an unnamed default path may be absent; its defaults then stay.
    if (errno == ENOENT && !named) return "";
    return "the settings file " + path + " cannot be read: " + strerror(errno);
  }
  if (S_ISDIR(st.st_mode)) return "the settings file " + path + " is a folder, not a file";
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return "the settings file " + path + " cannot be read: " + strerror(errno);
  close(fd);
  return "";
}

}  // namespace zovezeri
