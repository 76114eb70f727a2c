// A recording stand-in for `php`: appends its argument vector to the file
// named by ZOVEZERI_PHP_RECORD and exits. Record format, one per call:
//   "<argc>\n" then for each argument "<length>:<bytes>\n".
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  const char* path = getenv("ZOVEZERI_PHP_RECORD");
  if (path == nullptr) return 0;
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
  return n == static_cast<ssize_t>(rec.size()) ? 0 : 1;
}
