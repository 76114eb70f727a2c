/*
 * Runs fleet_sim as a forked child against a ServerProcess and reads back the three files it
 * writes: acknowledged tags, sent destination ids and its standard-output summary, each named from
 * the server's folder plus `name`. The constructor forks and execs at once; wait, stop and the
 * destructor reap the child and set pid_ to -1, so later calls skip it. udp_sockets reads /proc
 * only while the child lives, matching the inodes of its socket descriptors against the kernel's
 * UDP table. The file readers work at any time and return whatever has been written so far.
 */
#include "support/fleet_process.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace zovezeri::testing {

FleetProcess::FleetProcess(const ServerProcess& server, std::vector<std::string> args,
                           const std::string& name)
    : acked_(server.dir() + "/acked" + name + ".txt"), sent_(server.dir() + "/sent" + name + ".txt"),
      out_(server.dir() + "/fleet" + name + ".txt") {
  // argv[0] must be the simulator's full path, because execv does no PATH search.
  std::vector<std::string> argv = {ZOVEZERI_FLEET_SIM, "--port", std::to_string(server.port()),
                                   "--config", server.dir() + "/inc/config.inc.php", "--acked",
                                   acked_, "--sent", sent_, "--quiet"};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_ = fork();
  if (pid_ == 0) {
    // In the child, stdout is redirected into out_ so that summary() and figure() can read it;
    // exit status 127 marks a failed redirect or exec, which wait() reports as false.
    if (freopen(out_.c_str(), "w", stdout) == nullptr) _exit(127);
    std::vector<char*> a;
    // execv takes mutable char pointers; these point into the child's copy of argv, which lives
    // until exec replaces the process image.
    for (std::string& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    execv(a[0], a.data());
    _exit(127);
  }
}

// A simulator still running is killed outright, so it prints no summary, and it is reaped so it
// does not linger as a zombie.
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
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      // Only a normal exit with status 0 counts as success; death by a signal, or exit 127 from a
      // failed exec, gives false.
      return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    if (r == -1 && errno == ECHILD) {
      // Collected already by a sweep of this process's children (a server's
      // stop): ended, with what it printed as its result.
      pid_ = -1;
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The child keeps running after a time-out; pid_ stays set, so stop() or the destructor still
  // end it.
  return false;
}

void FleetProcess::stop() {
  if (pid_ <= 0) return;
  // SIGINT rather than SIGKILL lets it print its summary; waitpid then blocks with no limit, so a
  // simulator that ignores SIGINT hangs the caller here.
  kill(pid_, SIGINT);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

void FleetProcess::signal(int sig) {
  if (pid_ > 0) kill(pid_, sig);
}

std::vector<std::string> FleetProcess::acked() const {
  std::ifstream in(acked_);
  std::vector<std::string> tags;
  // The tag is the text after the first tab; a line with no tab gives npos, and npos + 1 wraps to
  // 0, so the whole line is kept.
  for (std::string line; std::getline(in, line);) tags.push_back(line.substr(line.find('\t') + 1));
  return tags;
}

std::vector<long> FleetProcess::sent() const {
  std::ifstream in(sent_);
  std::vector<long> ids;
  // Reads whitespace-separated integers and stops at the first non-number or at end of file.
  for (long id; in >> id;) ids.push_back(id);
  return ids;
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
  // atol skips leading blanks and reads the digits right after the label: with the summary
  // "answered 12 keepalives" and the label "answered ", it gives 12; -1 means the label is absent,
  // which stays distinct from a printed 0.
  return at == std::string::npos ? -1 : atol(s.c_str() + at + label.size());
}

std::vector<FleetProcess::UdpSocket> FleetProcess::udp_sockets() const {
  std::vector<UdpSocket> out;
  // The /proc entries exist only for a live child; after wait() or stop() pid_ is -1 and the list
  // is empty.
  if (pid_ <= 0) return out;
  // The socket inodes among its descriptors ("socket:[123]")...
  std::set<unsigned long> inodes;
  const std::string fd_dir = "/proc/" + std::to_string(pid_) + "/fd";
  if (DIR* d = opendir(fd_dir.c_str())) {
    while (dirent* e = readdir(d)) {
      char link[128];
      const ssize_t n =
          readlink((fd_dir + "/" + e->d_name).c_str(), link, sizeof link - 1);
      if (n <= 0) continue;
      // readlink does not add a terminator; reading at most sizeof link - 1 bytes leaves room for
      // it.
      link[n] = '\0';
      unsigned long inode = 0;
      if (sscanf(link, "socket:[%lu]", &inode) == 1) inodes.insert(inode);
    }
    closedir(d);
  }
  // ...found in the kernel's UDP table: "sl local rem st tx:rx tr tm retr uid
  // timeout inode", the local address as the hex of its raw 32 bits.
  std::ifstream table("/proc/net/udp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    unsigned addr = 0, port = 0;
    unsigned long tx = 0, rx = 0, inode = 0;
    // Parses the slot, the local address and port in hex, skips the remote pair and state, reads
    // the tx and rx queue sizes, skips the timer, retransmit, uid and timeout fields, and reads
    // the inode in decimal; all five must parse and the inode must belong to the child.
    if (sscanf(line.c_str(), " %*d: %8X:%4X %*8X:%*4X %*2X %8lX:%8lX %*2X:%*8X %*8X %*d %*d %lu",
               &addr, &port, &tx, &rx, &inode) != 5 ||
        inodes.count(inode) == 0) {
      continue;
    }
    in_addr a{};
    // The table prints the address's raw in-memory 32 bits, so assigning them back unchanged gives
    // inet_ntop the network order it expects; the port is printed as a plain host-order number.
    a.s_addr = addr;
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, text, sizeof text);
    out.push_back({text, static_cast<int>(port), static_cast<long>(rx)});
  }
  return out;
}

}  // namespace zovezeri::testing
