#include "core/supervisor.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/worker.h"

namespace zovezeri {

int64_t g_bind_failure_logged_at = 0;

namespace {

std::vector<std::string> g_real_argv;  // real_argv: the same vector for every worker
volatile sig_atomic_t g_child_exited = 0;
volatile sig_atomic_t g_stop = 0;  // the signal that asked the supervisor to stop
sigset_t g_worker_mask;  // the signal mask a worker starts with
sigset_t g_wait_mask;    // the mask inside the supervisor's waits: every signal comes
pid_t g_worker = 0;      // the running worker, 0 between a worker's end and the next

// The signals that end the supervisor, and its worker first.
constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};
// How long a stopping worker gets before it is killed.
constexpr int kStopWaitSeconds = 14;

void say(const char* text) {
  ssize_t unused = write(STDERR_FILENO, text, strlen(text));
  (void)unused;
}

// Starts one worker. The worker never returns here.
void mysystem() {
  pid_t pid = fork();
  if (pid < 0) {
    say("fork failed");
    exit(-1);
  }
  if (pid == 0) {
    // The worker ends on these signals as it did before the supervisor
    // handled them.
    for (int sig : kStopSignals) signal(sig, SIG_DFL);
    sigprocmask(SIG_SETMASK, &g_worker_mask, nullptr);
    const int r = real_main(g_real_argv);
    _exit(r == kExitBindLogged || r == kExitBindQuiet ? r : 0);
  }
  g_worker = pid;
}

// SIGCHLD: only notes the exit; the restart runs in the supervisor's wait
// loop, outside the handler.
void child_exit(int) { g_child_exited = 1; }
// SIGTERM, SIGINT, SIGHUP: only notes the stop; the loop stops the worker.
void stop_requested(int sig) { g_stop = sig; }

// Waits until a signal came or `seconds` (from `start`) passed; signals are
// let in only during the wait. False once the time is up.
bool wait_signal(const timespec& start, int seconds) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  const long long left_ns = (start.tv_sec + seconds - now.tv_sec) * 1000000000LL +
                            (start.tv_nsec - now.tv_nsec);
  if (left_ns <= 0) return false;
  const timespec left{static_cast<time_t>(left_ns / 1000000000LL),
                      static_cast<long>(left_ns % 1000000000LL)};
  ppoll(nullptr, 0, &left, &g_wait_mask);
  return true;
}

// Reaps every worker that ended; true when the running one was among them.
bool reap() {
  bool running_ended = false;
  for (bool first = true;; first = false) {
    int status = 0;
    const pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid == 0) break;
    if (pid < 0) {
      if (first) say("waitpid failed\n");
      break;
    }
    say("child exit\n");
    if (pid == g_worker) {
      g_worker = 0;
      running_ended = true;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == kExitBindLogged) {
      g_bind_failure_logged_at = time(nullptr);
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != kExitBindQuiet) {
      g_bind_failure_logged_at = 0;
    }
  }
  return running_ended;
}

// Asked to stop: the worker gets SIGTERM, and SIGKILL if it is still there
// after kStopWaitSeconds; then the supervisor ends.
[[noreturn]] void stop_all() {
  if (g_worker > 0) {
    kill(g_worker, SIGTERM);
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    while (g_worker > 0) {
      g_child_exited = 0;
      reap();
      if (g_worker == 0) break;
      if (!wait_signal(start, kStopWaitSeconds)) {
        kill(g_worker, SIGKILL);
        waitpid(g_worker, nullptr, 0);
        g_worker = 0;
      }
    }
  }
  say("stopped\n");
  _exit(0);
}

}  // namespace

void closeall(int first) {
  long max = sysconf(_SC_OPEN_MAX);
  if (max < 0) max = 1024;
  for (long fd = first; fd < max; ++fd) close(static_cast<int>(fd));
}

int daemon(int nochdir, int noclose, int detach) {
  if (!detach) {
    if (!noclose) {
      int fd = open("/dev/null", O_RDWR);
      if (fd >= 0) {
        dup2(fd, STDIN_FILENO);
        dup2(fd, STDOUT_FILENO);
        dup2(fd, STDERR_FILENO);
        if (fd > STDERR_FILENO) close(fd);
      }
    }
    return 0;
  }
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid > 0) _exit(0);
  if (setsid() < 0) {
    perror("setsid");
    return -1;
  }
  pid = fork();
  if (pid < 0) return -1;
  if (pid > 0) _exit(0);
  if (!nochdir) {
    if (chdir("/") != 0) return -1;
  }
  if (!noclose) {
    closeall(0);
    int fd = open("/dev/null", O_RDWR);
    if (fd >= 0) {
      int a = dup(fd), b = dup(fd);
      (void)a;
      (void)b;
    }
  }
  return 0;
}

int supervise(const std::vector<std::string>& real_argv) {
  g_real_argv = real_argv;
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = child_exit;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_NOCLDSTOP;
  if (sigaction(SIGCHLD, &sa, nullptr) < 0) {
    say("sigaction failed\n");
    return 1;
  }
  sa.sa_handler = stop_requested;
  sa.sa_flags = 0;
  for (int sig : kStopSignals) {
    if (sigaction(sig, &sa, nullptr) < 0) {
      say("sigaction failed\n");
      return 1;
    }
  }
  // SIGCHLD and the stop signals stay blocked except inside the waits, so
  // no exit and no stop is missed between a check and the wait.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGCHLD);
  for (int sig : kStopSignals) sigaddset(&block, sig);
  sigprocmask(SIG_BLOCK, &block, &old);
  g_worker_mask = old;
  g_wait_mask = old;
  for (int sig : kStopSignals) {
    sigdelset(&g_worker_mask, sig);
    sigdelset(&g_wait_mask, sig);
  }
  sigdelset(&g_wait_mask, SIGCHLD);
  mysystem();
  for (;;) {
    while (!g_child_exited && !g_stop) sigsuspend(&g_wait_mask);
    if (g_stop) stop_all();
    g_child_exited = 0;
    // Each exit of the running worker gets its restart, 1 second later
    // unless a stop comes meanwhile.
    if (!reap()) continue;
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    while (!g_stop && wait_signal(start, 1)) {
    }
    if (g_stop) stop_all();
    mysystem();
    say("mysys over\n");
  }
}

}  // namespace zovezeri
