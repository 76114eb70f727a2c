// Starts the web interface's scripts (php send_mail.php ..., php dopost.php
// ..., php send_json.php ...) without a shell: each argument is one element
// of the argument vector, so no message text is ever interpreted. Children
// run in the background and are reaped from the main loop.
//
// Lifetime: owned by the worker; children still running when it ends are
// left to the init process.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace zovezeri {

class ScriptRunner {
 public:
  // Starts argv[0] (looked up on PATH) with `argv`. When `output` is given,
  // the child's standard output and standard error are appended to it.
  // Returns the child's pid, or -1 when it could not be started.
  pid_t spawn(const std::vector<std::string>& argv, const char* output);
  // Collects every finished child without blocking.
  void reap();
  size_t running() const { return pids_.size(); }

  // Benchmark seam: when set and it returns true for an argument vector, the
  // script is taken as started without starting it (spawn returns 0).
  std::function<bool(const std::vector<std::string>& argv)> skip_hook;

 private:
  std::vector<pid_t> pids_;
};

}  // namespace zovezeri

namespace zovezeri {

// The shared log of the outside scripts, relative to the working directory.
inline constexpr const char* kScriptLog = "dopost.log";

// Appends a time stamp line (as `date` prints it) to dopost.log, ahead of a
// script's own output there.
void append_date_to_dopost();
// Appends `text` as it stands to dopost.log.
void append_to_dopost(const std::string& text);

}  // namespace zovezeri
