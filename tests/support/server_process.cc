/*
 * Starts the zovezeri binary in its own temporary folder with a generated config file, and finds
 * its processes afterwards through /proc rather than by stored pids. The server detaches: the
 * forked process exits, and because this process is a child subreaper, the supervisor is
 * re-parented here, so child_named(getpid(), ...) finds it and the worker is found as the
 * supervisor's child. The folder tells two servers of one test apart, so stop, terminate and
 * supervisor_pid pass dir_ as the required working directory. set_setting and set_dbhost rewrite
 * the whole config through set_port.
 */
#include "support/server_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/test_db.h"
#include "support/udp_peer.h"

namespace zovezeri::testing {
namespace {

// comm sits in parentheses and may hold blanks, so the text after the last ')' is parsed: "123 (a
// b) S 1 ..." gives comm "a b", state 'S' and ppid 1.
bool proc_stat(pid_t pid, std::string& comm, pid_t& ppid, char& state) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  size_t open = line.find('('), close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return false;
  comm = line.substr(open + 1, close - open - 1);
  std::istringstream rest(line.substr(close + 2));
  rest >> state >> ppid;
  return true;
}

}  // namespace

std::optional<pid_t> child_named(pid_t parent, const std::string& comm,
                                 const std::string& cwd) {
  DIR* d = opendir("/proc");
  std::optional<pid_t> found;
  // Stops at the first match in /proc's listing order; non-numeric entries give atoi 0 and are
  // skipped.
  while (dirent* e = readdir(d)) {
    pid_t pid = atoi(e->d_name);
    if (pid <= 0) continue;
    std::string c;
    pid_t ppid = 0;
    char state = 0;
    // Zombies are skipped, so a process that has ended but is not yet reaped does not count as
    // running.
    if (proc_stat(pid, c, ppid, state) && ppid == parent && c == comm && state != 'Z') {
      if (!cwd.empty()) {
        char buf[4096];
        const std::string link = "/proc/" + std::to_string(pid) + "/cwd";
        const ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
        // When a cwd is required, a process whose cwd cannot be read is skipped.
        if (n <= 0 || std::string(buf, static_cast<size_t>(n)) != cwd) continue;
      }
      found = pid;
      break;
    }
  }
  closedir(d);
  return found;
}

void reap_children() {
  // Reaps every ended child without blocking, including children started by other helpers; a
  // FleetProcess reaped here later sees ECHILD.
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

ServerProcess::ServerProcess(const std::string& dbname, std::map<std::string, std::string> env)
    : env_(std::move(env)), dbname_(dbname) {
  char tmpl[] = "/tmp/zovezeri-server-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
  dir_ = tmpl;
  mkdir((dir_ + "/inc").c_str(), 0755);
  // The config is written at once, so it exists before start() even if no setting is ever changed.
  set_port(free_udp_port());
}

void ServerProcess::set_port(int port) {
  port_ = port;
  std::ofstream(dir_ + "/inc/config.inc.php")
      << "<?php\n$dbhost='" << dbhost_ << "';\n$dbuser='" << TestDb::user() << "';\n$dbpw='"
      << TestDb::password() << "';\n$dbname='" << dbname_ << "';\n$mivocronport='" << port_
      << "';\n";
  // Settings are appended in std::map key order after the base lines, each key written verbatim
  // before "='".
  std::ofstream(dir_ + "/inc/config.inc.php", std::ios::app) << [this] {
    std::string more;
    for (const auto& [key, value] : settings_) more += key + "='" + value + "';\n";
    return more + "?>\n";
  }();
}

void ServerProcess::set_setting(const std::string& key, const std::string& value) {
  settings_[key] = value;
  set_port(port_);
}

void ServerProcess::set_dbhost(const std::string& hosts) {
  dbhost_ = hosts;
  set_port(port_);
}

ServerProcess::~ServerProcess() {
  stop();
  std::string cmd = "rm -rf '" + dir_ + "'";
  int rc = system(cmd.c_str());
  (void)rc;
}

void ServerProcess::start() {
  // As a subreaper, this process adopts orphaned descendants, first the detached supervisor and
  // later its worker, instead of init.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir_.c_str()) != 0) _exit(127);
    int out = open("/dev/null", O_WRONLY);
    // Standard output is discarded, and standard error goes to the file that stderr_text() reads.
    int err = open(stderr_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(err, 2);
    for (const auto& [k, v] : env_) setenv(k.c_str(), v.c_str(), 1);
    if (debug_) {
      execl(ZOVEZERI_BINARY, "zovezeri", "-d", "inc/config.inc.php", "dopost.log", nullptr);
    } else {
      execl(ZOVEZERI_BINARY, "zovezeri", "inc/config.inc.php", "dopost.log", nullptr);
    }
    _exit(127);
  }
  int status = 0;
  // Only the first, detaching process is waited for; a non-zero exit or death by a signal means
  // startup failed.
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("zovezeri did not detach");
  // The intermediate process exits too; the supervisor is adopted by us.
  for (int i = 0; i < 200 && !child_named(getpid(), "zovezeri"); ++i) {
    // Polls up to 200 times at 10 ms, about two seconds, reaping the intermediate process; no
    // error is raised if the supervisor never appears.
    reap_children();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  reap_children();
}

void ServerProcess::stop() {
  if (auto sup = child_named(getpid(), "zovezeri", dir_)) {
    // The worker is looked up before the supervisor dies, while it is still the supervisor's
    // child; after that it is re-parented here.
    auto worker = child_named(*sup, "zovezeri");
    kill(*sup, SIGKILL);
    waitpid(*sup, nullptr, 0);
    if (worker) kill(*worker, SIGKILL);
  }
  // The worker, orphaned, comes to us as well (of this server only: another
  // server of the test runs in another folder).
  for (int i = 0; i < 100; ++i) {
    // Each pass reaps, then kills any zovezeri in this folder that is still our child, until none
    // remains or about a second has passed.
    reap_children();
    auto w = child_named(getpid(), "zovezeri", dir_);
    if (!w) break;
    kill(*w, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool ServerProcess::terminate(int timeout_ms) {
  auto sup = child_named(getpid(), "zovezeri", dir_);
  if (!sup) return true;
  // SIGTERM gives the supervisor a chance to shut down by itself; stop() then kills anything left,
  // so the return value only says whether it ended within timeout_ms.
  kill(*sup, SIGTERM);
  bool ended = false;
  for (int waited = 0; waited < timeout_ms; waited += 50) {
    if (waitpid(*sup, nullptr, WNOHANG) == *sup) {
      ended = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  stop();
  return ended;
}

std::string ServerProcess::stderr_text() const {
  std::ifstream in(stderr_path());
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool ServerProcess::wait_stderr(const std::string& text, int timeout_ms) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (stderr_text().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A last check after the deadline catches text written during the final sleep.
  return stderr_text().find(text) != std::string::npos;
}

pid_t ServerProcess::supervisor_pid() const {
  auto p = child_named(getpid(), "zovezeri", dir_);
  return p ? *p : -1;
}

pid_t ServerProcess::worker_pid() const {
  pid_t sup = supervisor_pid();
  if (sup < 0) return -1;
  // No cwd check is needed here, because the supervisor already belongs to this server.
  auto p = child_named(sup, "zovezeri");
  return p ? *p : -1;
}

bool ServerProcess::wait_serving(int timeout_ms) const {
  UdpPeer peer;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    peer.send(port_, "REMAIN:1;");
    // The first datagram received decides the result, which must be "REMAIN 1 OK"; with no answer,
    // the report is resent every 100 ms until the deadline.
    if (auto r = peer.recv(100)) return *r == "REMAIN 1 OK";
  }
  return false;
}

}  // namespace zovezeri::testing
