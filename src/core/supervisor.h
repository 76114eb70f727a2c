// The daemon: detaches, then restarts the worker 1 second after each exit,
// for ever.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zovezeri {

// Closes every descriptor from `first` up to the open-file limit.
void closeall(int first);
// Forks twice and starts a new session (unless `detach` is 0: then the
// process stays as it is); unless `noclose`, standard input, output and
// error lead to /dev/null. -1 when a fork or setsid failed.
int daemon(int nochdir, int noclose, int detach = 1);

// How a worker ended when its UDP port could not be bound: it wrote the
// cause to the log, or left it out (written less than a minute before).
inline constexpr int kExitBindLogged = 3;
inline constexpr int kExitBindQuiet = 4;
// When a worker last wrote that its port is taken (0: the last worker did
// not fail so). Kept by the supervisor, seen by the next worker it forks,
// so the cause is logged once a minute while it lasts.
extern int64_t g_bind_failure_logged_at;
// The supervisor: installs the restart handler and starts the first worker,
// then waits for signals for ever. Returns only on failure.
int supervise(const std::vector<std::string>& real_argv);

}  // namespace zovezeri
