// Runs a program to its end (no shell) and collects its output and exit
// status: the server's and the tools' command lines as an operator types them.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace zovezeri::testing {

struct CommandResult {
  int status = -1;  // exit status, or -1 when it did not exit normally
  std::string out;  // standard output
  std::string err;  // standard error
};

// `argv[0]` is looked up on PATH; `env` entries are added to the
// environment. Kills the program after `timeout_ms`.
CommandResult run_command(const std::vector<std::string>& argv,
                          const std::map<std::string, std::string>& env = {},
                          int timeout_ms = 30000);

// The folder holding the zovezeri binary, where the tools are built too.
std::string build_dir();

}  // namespace zovezeri::testing
