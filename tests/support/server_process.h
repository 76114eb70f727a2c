// The real zovezeri binary, started as an operator starts it (it detaches;
// the test process adopts the orphans as a subreaper), in a folder of its
// own with a configuration file for a test database.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>

namespace zovezeri::testing {

class ServerProcess {
 public:
  // `dbname`: the database; `env`: extra environment for the server.
  ServerProcess(const std::string& dbname, std::map<std::string, std::string> env = {});
  ~ServerProcess();

  // Starts `zovezeri -d inc/config.inc.php dopost.log` and waits for the
  // detaching parents to exit. Standard error goes to stderr_path().
  void start();
  // Without -d, as a daemon runs: its output and traces go to /dev/null.
  void set_debug(bool on) { debug_ = on; }
  // Kills supervisor and worker.
  void stop();
  // Stops it as a service manager does (SIGTERM to the supervisor) and waits
  // for it to end; true when it ended by itself within `timeout_ms`.
  bool terminate(int timeout_ms);

  int port() const { return port_; }
  // Serves `port` instead (before start): the configuration file again.
  void set_port(int port);
  // The database host setting ($dbhost, default localhost), before start.
  void set_dbhost(const std::string& hosts);
  // Another line of the configuration file ("$instance", "a"), before start.
  void set_setting(const std::string& key, const std::string& value);
  const std::string& dir() const { return dir_; }
  std::string stderr_path() const { return dir_ + "/stderr.txt"; }
  std::string stderr_text() const;
  // Waits until standard error contains `text` (up to `timeout_ms`).
  bool wait_stderr(const std::string& text, int timeout_ms) const;

  // The supervisor: the adopted zovezeri process; the worker: its child.
  pid_t supervisor_pid() const;
  pid_t worker_pid() const;
  // Waits until a REMAIN datagram is answered (up to `timeout_ms`).
  bool wait_serving(int timeout_ms) const;

 private:
  std::string dir_;
  int port_ = 0;
  std::map<std::string, std::string> env_;
  std::string dbname_;
  std::string dbhost_ = "localhost";
  std::map<std::string, std::string> settings_;
  bool debug_ = true;
};

// A child of `parent` whose command name is `comm` (and whose working
// folder is `cwd`, when given).
std::optional<pid_t> child_named(pid_t parent, const std::string& comm,
                                 const std::string& cwd = "");
// Collects every finished child of this process without blocking.
void reap_children();

}  // namespace zovezeri::testing
