// A recording stand-in for `php`: appends its argument vector to the file
// named by ZOVEZERI_PHP_RECORD and exits. Record format, one per call:
//   "<argc>\n" then for each argument "<length>:<bytes>\n".
// With ZOVEZERI_PHP_SLEEP_MS it then stays alive that long (a slow script),
// and counts the stand-ins alive at once: "<record>.live" holds
// "<alive now> <most ever>".
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Adds `delta` to the live count under an exclusive lock.
void count_live(const std::string& path, int delta) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT, 0644);
  if (fd < 0) return;
  flock(fd, LOCK_EX);
  char buf[64] = "";
  ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
  long now = 0, most = 0;
  if (n > 0) sscanf(buf, "%ld %ld", &now, &most);
  now += delta;
  if (now > most) most = now;
  const int len = snprintf(buf, sizeof buf, "%ld %ld\n", now, most);
  if (ftruncate(fd, 0) == 0 && pwrite(fd, buf, len, 0) != len) {
    // nothing more to do: the count is best effort for a failing disk
  }
  flock(fd, LOCK_UN);
  close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  const char* path = getenv("ZOVEZERI_PHP_RECORD");
  if (path == nullptr) return 0;
  const char* sleep_ms = getenv("ZOVEZERI_PHP_SLEEP_MS");
  const std::string live = std::string(path) + ".live";
  if (sleep_ms != nullptr) count_live(live, +1);
  std::string rec = std::to_string(argc - 1) + "\n";
  for (int i = 1; i < argc; ++i) {
    rec += std::to_string(strlen(argv[i])) + ":" + argv[i] + "\n";
  }
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT, 0644);
  if (fd < 0) return 1;
  // One write per record keeps concurrent calls whole.
  ssize_t n = write(fd, rec.data(), rec.size());
  close(fd);
  // Output goes wherever the server sent it (dopost.log for some scripts).
  printf("fake php %s\n", argc > 1 ? argv[1] : "");
  if (sleep_ms != nullptr) {
    usleep(static_cast<useconds_t>(atol(sleep_ms)) * 1000);
    count_live(live, -1);
  }
  return n == static_cast<ssize_t>(rec.size()) ? 0 : 1;
}
