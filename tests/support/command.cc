/*
 * Runs an external program with extra environment variables, collects its standard output and
 * error through two pipes under a time limit, and kills it when time runs out; build_dir derives
 * the build folder from the compiled-in server path.
 */
#include "support/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

namespace zovezeri::testing {

std::string build_dir() {
  // The result is everything before the last '/', e.g. "/a/b/zovezeri" gives "/a/b".
  std::string bin = ZOVEZERI_BINARY;
  return bin.substr(0, bin.rfind('/'));
}

CommandResult run_command(const std::vector<std::string>& argv,
                          const std::map<std::string, std::string>& env, int timeout_ms) {
  CommandResult r;
  int out[2], err[2];
  // O_CLOEXEC keeps these pipe ends out of the exec'd program; the dup2 copies on descriptors 1
  // and 2 do not carry the flag. On failure, r is returned with its defaults.
  if (pipe2(out, O_CLOEXEC) != 0) return r;
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return r;
  }
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    // setenv runs only in the child, so the caller's environment is unchanged.
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // execvp searches PATH, so a bare "curl" is found.
    execvp(args[0], args.data());
    _exit(127);
  }
  // The parent closes the write ends so that read returns 0 once the child and its descendants
  // close theirs.
  close(out[1]);
  close(err[1]);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_fds = 2;
  while (open_fds > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      // On timeout the child is killed and the loop ends; waitpid below still reaps it.
      kill(pid, SIGKILL);
      break;
    }
    if (poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      // Zero (end of file) or an error retires that pipe; the loop ends when both are retired.
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  for (pollfd& p : fds)
    if (p.fd >= 0) close(p.fd);
  int status = 0;
  // status keeps its default unless the child exited normally.
  if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) r.status = WEXITSTATUS(status);
  return r;
}

}  // namespace zovezeri::testing
