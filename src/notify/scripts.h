// Starts the web interface's scripts (php send_mail.php ..., php dopost.php
// ..., php send_json.php ...) without a shell: each argument is one element
// of the argument vector, so no message text is ever interpreted. A child
// inherits standard input, output and error and no other descriptor.
// Children run in the background and are reaped from the main loop.
//
// At most `max_running` children live at once; further starts wait in a
// queue, in order, and start as running ones end (at each reap). The queue
// holds at most `max_queued` starts; past it a start is refused and logged.
//
// Lifetime: owned by the worker; children still running when it ends are
// left to the init process, queued starts are dropped with it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace zovezeri {

class ScriptRunner {
 public:
  static constexpr size_t kMaxRunning = 32;
  static constexpr size_t kMaxQueued = 10000;

  // Starts argv[0] (looked up on PATH) with `argv`, or queues the start when
  // `max_running` children live. When `output` is given, the child's standard
  // output and standard error are appended to it. Returns the child's pid, 0
  // when the start was queued, or -1 when it could not be started or queued.
  pid_t spawn(const std::vector<std::string>& argv, const char* output);
  // Collects every finished child without blocking, then starts queued
  // scripts into the free places.
  void reap();
  size_t running() const { return pids_.size(); }
  size_t queued() const { return queue_.size(); }
  uint64_t started_total = 0;  // scripts started since the worker began
  void set_limits(size_t max_running, size_t max_queued) {
    max_running_ = max_running > 0 ? max_running : 1;
    max_queued_ = max_queued;
  }

  // Benchmark seam: when set and it returns true for an argument vector, the
  // script is taken as started without starting it (spawn returns 0).
  std::function<bool(const std::vector<std::string>& argv)> skip_hook;

 private:
  struct Start {
    std::vector<std::string> argv;
    std::string output;  // empty: the worker's own
  };
  pid_t start(const Start& s);
  void collect();

  std::vector<pid_t> pids_;
  std::deque<Start> queue_;
  size_t max_running_ = kMaxRunning;
  size_t max_queued_ = kMaxQueued;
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
