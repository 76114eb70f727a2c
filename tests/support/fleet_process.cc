#include "support/fleet_process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace zovezeri::testing {

FleetProcess::FleetProcess(const ServerProcess& server, std::vector<std::string> args)
    : acked_(server.dir() + "/acked.txt"), out_(server.dir() + "/fleet.txt") {
  std::vector<std::string> argv = {ZOVEZERI_FLEET_SIM, "--port", std::to_string(server.port()),
                                   "--config", server.dir() + "/inc/config.inc.php", "--acked",
                                   acked_, "--quiet"};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_ = fork();
  if (pid_ == 0) {
    if (freopen(out_.c_str(), "w", stdout) == nullptr) _exit(127);
    std::vector<char*> a;
    for (std::string& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    execv(a[0], a.data());
    _exit(127);
  }
}

FleetProcess::~FleetProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

bool FleetProcess::wait(std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

void FleetProcess::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGINT);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::vector<std::string> FleetProcess::acked() const {
  std::ifstream in(acked_);
  std::vector<std::string> tags;
  for (std::string line; std::getline(in, line);) tags.push_back(line.substr(line.find('\t') + 1));
  return tags;
}

std::string FleetProcess::summary() const {
  std::ifstream in(out_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

long FleetProcess::figure(const std::string& label) const {
  const std::string s = summary();
  const size_t at = s.find(label);
  return at == std::string::npos ? -1 : atol(s.c_str() + at + label.size());
}

}  // namespace zovezeri::testing
