#include "core/supervisor.h"

#include <fcntl.h>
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
sigset_t g_worker_mask;  // the signal mask a worker starts with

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
    sigprocmask(SIG_SETMASK, &g_worker_mask, nullptr);
    const int r = real_main(g_real_argv);
    _exit(r == kExitBindLogged || r == kExitBindQuiet ? r : 0);
  }
}

// SIGCHLD: only notes the exit; the restart runs in the supervisor's wait
// loop, outside the handler.
void child_exit(int) { g_child_exited = 1; }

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
  // SIGCHLD stays blocked except inside sigsuspend, so no exit is missed
  // between the check and the wait.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGCHLD);
  sigprocmask(SIG_BLOCK, &block, &old);
  g_worker_mask = old;
  mysystem();
  for (;;) {
    while (!g_child_exited) sigsuspend(&old);
    g_child_exited = 0;
    // Reap every worker that ended; each exit gets its restart.
    for (bool first = true;; first = false) {
      int status = 0;
      pid_t pid = waitpid(-1, &status, WNOHANG);
      if (pid == 0) break;
      if (pid < 0) {
        if (first) say("waitpid failed\n");
        break;
      }
      say("child exit\n");
      if (WIFEXITED(status) && WEXITSTATUS(status) == kExitBindLogged) {
        g_bind_failure_logged_at = time(nullptr);
      } else if (!WIFEXITED(status) || WEXITSTATUS(status) != kExitBindQuiet) {
        g_bind_failure_logged_at = 0;
      }
      sleep(1);
      mysystem();
      say("mysys over\n");
    }
  }
}

}  // namespace zovezeri
