#include "support/script_recorder.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace zovezeri::testing {

ScriptRecorder::ScriptRecorder() {
  char tmpl[] = "/tmp/zovezeri-php-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
  dir_ = tmpl;
  record_ = dir_ + "/calls.rec";
  // The link is named php, so a PATH lookup of `php` finds it before any real one.
  if (symlink(ZOVEZERI_FAKE_PHP, (dir_ + "/php").c_str()) != 0) throw std::runtime_error("symlink");
  const char* path = getenv("PATH");
  old_path_ = path != nullptr ? path : "";
  // setenv changes this process's environment; only children started after this call see the new
  // PATH.
  setenv("PATH", (dir_ + ":" + old_path_).c_str(), 1);
  setenv("ZOVEZERI_PHP_RECORD", record_.c_str(), 1);
}

ScriptRecorder::~ScriptRecorder() {
  setenv("PATH", old_path_.c_str(), 1);
  unsetenv("ZOVEZERI_PHP_RECORD");
  unsetenv("ZOVEZERI_PHP_SLEEP_MS");
  std::string cmd = "rm -rf '" + dir_ + "'";
  int rc = system(cmd.c_str());
  (void)rc;
}

std::vector<std::vector<std::string>> ScriptRecorder::calls() const {
  std::vector<std::vector<std::string>> out;
  std::ifstream in(record_, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string data = ss.str();
  size_t p = 0;
  while (p < data.size()) {
    size_t nl = data.find('\n', p);
    if (nl == std::string::npos) break;
    // Each record is a count line, then "<length>:<bytes>\n" for each argument: "2\n3:a;b\n0:\n"
    // gives {"a;b", ""}, and the lengths let arguments hold colons or newlines.
    int argc = std::stoi(data.substr(p, nl - p));
    p = nl + 1;
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) {
      size_t colon = data.find(':', p);
      // A record cut short, such as a write still in progress, ends the parse; that call is
      // dropped and the earlier ones are kept.
      if (colon == std::string::npos) return out;
      size_t len = std::stoul(data.substr(p, colon - p));
      args.push_back(data.substr(colon + 1, len));
      // Skips the argument bytes and the newline after them.
      p = colon + 1 + len + 1;
    }
    out.push_back(std::move(args));
  }
  return out;
}

std::vector<std::vector<std::string>> ScriptRecorder::wait_calls(size_t n, int timeout_ms) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    auto c = calls();
    // At the deadline it returns what was read, possibly fewer than n calls; the caller checks the
    // size.
    if (c.size() >= n || std::chrono::steady_clock::now() > deadline) return c;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void ScriptRecorder::set_sleep_ms(int ms) {
  if (ms > 0) {
    setenv("ZOVEZERI_PHP_SLEEP_MS", std::to_string(ms).c_str(), 1);
  } else {
    unsetenv("ZOVEZERI_PHP_SLEEP_MS");
  }
}

std::pair<long, long> ScriptRecorder::live() const {
  std::ifstream in(record_ + ".live");
  long now = 0, most = 0;
  in >> now >> most;
  return {now, most};
}

// Truncating the record empties calls(); the .live counts are kept.
void ScriptRecorder::clear() { std::ofstream(record_, std::ios::trunc); }

}  // namespace zovezeri::testing
