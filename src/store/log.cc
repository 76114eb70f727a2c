#include "store/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace zovezeri {
namespace {

std::string g_logfile = "dopost.log";

// The C library's local-time text, "Sun Dec  6 07:58:13 2026\n".
std::string time_text(time_t t) {
  char buf[64];
  struct tm tm_local;
  if (localtime_r(&t, &tm_local) == nullptr || asctime_r(&tm_local, buf) == nullptr) {
    return "?\n";
  }
  return buf;
}

// Opens the log for this entry, rotating it first when it has grown past
// the threshold. A rename that fails keeps appending to the existing file, so
// its entries are never lost by truncation.
FILE* open_for_entry(const std::string& path) {
  if (get_file_size_by_stat(path.c_str()) > kLogRotateBytes) {
    if (rename(path.c_str(), kRotatedLog) == 0) return fopen(path.c_str(), "we");
    fprintf(stderr, "log rotation to %s failed: %s\n", kRotatedLog, strerror(errno));
  }
  return fopen(path.c_str(), "ae");
}

}  // namespace

void set_logfile(const std::string& path) { g_logfile = path; }
const std::string& logfile() { return g_logfile; }

off_t get_file_size_by_stat(const char* path) {
  printf("enter %s() >>>\n", __func__);
  struct stat st;
  if (stat(path, &st) != 0) return -1;
  return st.st_size;
}

int dlog(const char* func, const char* file, int line, const char* fmt, ...) {
  char msg[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(msg, 1023, fmt, ap);
  va_end(ap);
  fprintf(stderr, "%s(): %s: %d: %s\n", func, file, line, msg);
  return 0;
}

int WriteToLog(const char* fmt, ...) {
  // Per thread: a test or benchmark may run two workers in one process.
  static thread_local char msg[10240];
  memset(msg, 0, sizeof msg);
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(msg, sizeof msg - 1, fmt, ap);
  va_end(ap);
  const time_t now = time(nullptr);
  const std::string when = time_text(now);
  fprintf(stderr, "%s %s", msg, when.c_str());
  FILE* f = open_for_entry(g_logfile);
  if (f == nullptr) {
    fprintf(stderr, "%s %s", msg, when.c_str());
    return -1;
  }
  fprintf(f, "%s %s", msg, time_text(now).c_str());
  fclose(f);
  return 0;
}

}  // namespace zovezeri
