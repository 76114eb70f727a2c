/*
 * Runs outside scripts through posix_spawnp, with a bounded number of live children and a
 * first-in-first-out queue for the rest. spawn starts a script at once or queues it; reap collects
 * finished children and then moves queued starts into the free places; start builds each child's
 * arguments, descriptors, signal defaults and environment. The two helpers at the end append to
 * dopost.log, opening it afresh on every call.
 */
#include "notify/scripts.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "store/log.h"

extern char** environ;

namespace zovezeri {

pid_t ScriptRunner::spawn(const std::vector<std::string>& argv, const char* output) {
  // The hook is checked first, so a skipped script is never reaped for, queued or counted in
  // started_total.
  if (skip_hook && skip_hook(argv)) return 0;
  if (argv.empty()) return -1;
  // Reaping first frees the places of children that have ended before the choice between starting
  // and queueing.
  reap();
  Start s{argv, output != nullptr ? output : ""};
  // A start runs at once only while the queue is empty, so it never overtakes starts already
  // waiting.
  if (pids_.size() < max_running_ && queue_.empty()) return start(s);
  if (queue_.size() >= max_queued_) {
    WriteToLog("script queue full (%zu waiting), %s %s not started", queue_.size(),
               argv[0].c_str(), argv.size() > 1 ? argv[1].c_str() : "");
    return -1;
  }
  queue_.push_back(std::move(s));
  return 0;
}

pid_t ScriptRunner::start(const Start& s) {
  std::vector<char*> args;
  args.reserve(s.argv.size() + 1);
  // The pointers borrow the strings of s, which outlives the posix_spawnp call.
  for (const std::string& a : s.argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!s.output.empty()) {
    posix_spawn_file_actions_addopen(&actions, 1, s.output.c_str(), O_WRONLY | O_APPEND | O_CREAT,
                                     0644);
    // Standard error is duplicated from the descriptor opened as standard output, so both append
    // to the one file.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  // Only standard input, output and error reach the script: the socket and
  // the database connection stay with the worker, even one that did not
  // mark its descriptor close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // The child starts with default signal handling whatever the worker set.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGCHLD);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  // Without these flags, the default set and the empty mask above would have no effect.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  // The worker's environment less NOTIFY_SOCKET: a script must not speak
  // to systemd for the service (with NotifyAccess=all it could).
  std::vector<char*> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    // The 14 is the length of "NOTIFY_SOCKET=", so only that variable is filtered out; the other
    // pointers borrow environ's strings.
    if (strncmp(*e, "NOTIFY_SOCKET=", 14) != 0) env.push_back(*e);
  }
  env.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), env.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns its error number rather than setting errno, hence strerror(rc); a queued
  // start that fails here is lost.
  if (rc != 0) {
    WriteToLog("cannot start %s: %s", args[0], strerror(rc));
    return -1;
  }
  pids_.push_back(pid);
  ++started_total;
  return pid;
}

void ScriptRunner::collect() {
  for (size_t i = 0; i < pids_.size();) {
    pid_t r = waitpid(pids_[i], nullptr, WNOHANG);
    // With WNOHANG, 0 means the child is still running; ECHILD means there is nothing left to wait
    // for, so the entry is dropped as well.
    if (r == pids_[i] || (r < 0 && errno == ECHILD)) {
      // The last pid fills the removed place, so i stays put to check that pid next.
      pids_[i] = pids_.back();
      pids_.pop_back();
    } else {
      ++i;
    }
  }
}

void ScriptRunner::reap() {
  collect();
  while (!queue_.empty() && pids_.size() < max_running_) {
    Start s = std::move(queue_.front());
    queue_.pop_front();
    start(s);
  }
}

}  // namespace zovezeri

namespace zovezeri {

void append_to_dopost(const std::string& text) {
  // Each text is written at the file's end by O_APPEND, even while children append to the same
  // file; a failed open drops the text.
  int fd = open(kScriptLog, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  ssize_t n = write(fd, text.data(), text.size());
  (void)n;
  close(fd);
}

void append_date_to_dopost() {
  char buf[128];
  time_t now = time(nullptr);
  struct tm tm_local;
  localtime_r(&now, &tm_local);
  strftime(buf, sizeof buf, "%a %b %e %H:%M:%S %Z %Y\n", &tm_local);
  append_to_dopost(buf);
}

}  // namespace zovezeri
