// Puts the recording `php` stand-in first on PATH for this process (and the
// scripts the worker starts), and reads back what it recorded.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace zovezeri::testing {

class ScriptRecorder {
 public:
  ScriptRecorder();
  ~ScriptRecorder();
  // Every call so far; each is the argument vector after "php".
  std::vector<std::vector<std::string>> calls() const;
  // Waits (up to `timeout_ms`) until at least `n` calls were recorded.
  std::vector<std::vector<std::string>> wait_calls(size_t n, int timeout_ms = 3000) const;
  void clear();
  // Makes every later call stay alive `ms` milliseconds after recording (0:
  // exit at once), counting the calls alive at once.
  void set_sleep_ms(int ms);
  // Slow calls alive now, and the most that were ever alive at once.
  std::pair<long, long> live() const;
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  std::string record_;
  std::string old_path_;
};

}  // namespace zovezeri::testing
