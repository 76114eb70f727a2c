// The daemon: detaches, then restarts the worker 1 second after each exit,
// for ever.
#pragma once

#include <string>
#include <vector>

namespace zovezeri {

// Closes every descriptor from `first` up to the open-file limit.
void closeall(int first);
// Forks twice and starts a new session; unless `noclose`, standard input,
// output and error lead to /dev/null. -1 when a fork or setsid failed.
int daemon(int nochdir, int noclose);
// The supervisor: installs the restart handler and starts the first worker,
// then waits for signals for ever. Returns only on failure.
int supervise(const std::vector<std::string>& real_argv);

}  // namespace zovezeri
