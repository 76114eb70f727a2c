#include "store/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace zovezeri {
namespace {

std::string g_logfile = "dopost.log";
int g_log_stream = -1;  // the service manager's standard error, or -1

// "<p>line\n" for each line of `msg`, in one write.
void write_prefixed(int fd, LogPriority priority, const char* msg) {
  std::string out;
  const char* p = msg;
  do {
    const char* nl = strchr(p, '\n');
    const size_t len = nl != nullptr ? static_cast<size_t>(nl - p) : strlen(p);
    out += '<';
    out += static_cast<char>('0' + priority);
    out += '>';
    out.append(p, len);
    out += '\n';
    p = nl != nullptr ? nl + 1 : p + len;
  } while (*p != '\0');
  for (size_t done = 0; done < out.size();) {
    const ssize_t n = write(fd, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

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

void stderr_line(const char* prefix, const char* fmt, va_list ap) {
  char when[32];
  const time_t now = time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
  char line[2048];
  vsnprintf(line, sizeof line, fmt, ap);
  fprintf(stderr, "%s%s %s\n", prefix, line, when);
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

namespace {

int write_entry(LogPriority priority, const char* fmt, va_list ap) {
  // Per thread: a test or benchmark may run two workers in one process.
  static thread_local char msg[10240];
  memset(msg, 0, sizeof msg);
  vsnprintf(msg, sizeof msg - 1, fmt, ap);
  const time_t now = time(nullptr);
  const std::string when = time_text(now);
  if (g_log_stream >= 0) {
    write_prefixed(g_log_stream, priority, msg);
  } else {
    fprintf(stderr, "%s %s", msg, when.c_str());
  }
  FILE* f = open_for_entry(g_logfile);
  if (f == nullptr) {
    const int err = errno;
    if (g_log_stream >= 0) {
      const std::string why = "the log file " + g_logfile + " cannot be opened: " + strerror(err);
      write_prefixed(g_log_stream, kLogErr, why.c_str());
    } else {
      fprintf(stderr, "%s %s", msg, when.c_str());
    }
    return -1;
  }
  fprintf(f, "%s %s", msg, when.c_str());
  fclose(f);
  return 0;
}

}  // namespace

void set_log_stream(int fd) { g_log_stream = fd; }

int WriteToLog(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const int r = write_entry(kLogInfo, fmt, ap);
  va_end(ap);
  return r;
}

int WriteToLogAt(LogPriority priority, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const int r = write_entry(priority, fmt, ap);
  va_end(ap);
  return r;
}

}  // namespace zovezeri
