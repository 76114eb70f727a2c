// Pieces the benchmarks share: timing, a scratch folder with a no-op `php`,
// and a worker serving on its own thread.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <mysql.h>

#include "base/clock.h"
#include "base/config.h"
#include "core/worker.h"
#include "support/udp_peer.h"

namespace zovezeri::testing {

using SteadyClock = std::chrono::steady_clock;

inline double seconds_since(SteadyClock::time_point t) {
  return std::chrono::duration<double>(SteadyClock::now() - t).count();
}

// A scratch folder made the working directory (the scripts' dopost.log lands
// there), with a no-op `php` (/bin/true) first on PATH. Removed when
// destroyed.
class NoopPhpFolder {
 public:
  explicit NoopPhpFolder(const std::string& tag);
  ~NoopPhpFolder();
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

// Standard output and error lead to /dev/null while it lives (the server
// traces every step, as a daemon without -d does into /dev/null).
class QuietOutput {
 public:
  QuietOutput();
  ~QuietOutput();
  QuietOutput(const QuietOutput&) = delete;
  QuietOutput& operator=(const QuietOutput&) = delete;

 private:
  int saved_out_ = -1, saved_err_ = -1;
};

// A bare Connector/C client on a test database: the ceilings issue the
// server's statements through it.
class BareDb {
 public:
  explicit BareDb(const std::string& dbname);
  ~BareDb();
  BareDb(const BareDb&) = delete;
  BareDb& operator=(const BareDb&) = delete;
  // Runs `sql`; with `rows`, reads every row and returns the first column
  // of the first ("" when none). Throws when the statement fails.
  std::string query(const std::string& sql, bool rows = false);
  std::string esc(const std::string& s);
  // The id of the last insert, as the server reported it (no statement).
  std::string last_insert_id() { return std::to_string(mysql_insert_id(c_)); }

 private:
  MYSQL* c_;
};

// A worker with the real clock on its own thread, serving an ephemeral
// loopback port; its traces go to /dev/null as in a daemon without -d
// (this process's standard output and error come back when it is destroyed).
class ThreadedWorker {
 public:
  // `metricsport`: serve metrics on 127.0.0.1 at that port (0: none);
  // `dbhost`: the database host setting ($dbhost).
  // `instance`: its name among instances sharing the database ("": the
  // host name).
  explicit ThreadedWorker(const std::string& dbname, int metricsport = 0,
                          const std::string& dbhost = "localhost",
                          const std::string& instance = "");
  ~ThreadedWorker();
  int port() const { return port_; }
  // Stops the worker's thread (once); its counters can then be read.
  const Stats& stop();

 private:
  Config cfg_;
  RealClock clock_;
  std::unique_ptr<Worker> worker_;
  int port_ = 0;
  QuietOutput quiet_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Lines L1..Ln (passwords p1..pn) of a running server, each on its own
// loopback socket and logged in by one keepalive, that answer a send-engine
// job at once: "SEND" to every "MSG", "OK" to every "SEND".
class AnsweringLines {
 public:
  // Lines L<first>..L<first + lines - 1>.
  AnsweringLines(int server_port, int lines, int first = 1);
  // Sends "CRON2" and answers until every line got its "DONE" or
  // `limit_seconds` passed; the seconds it took.
  double run_job(double limit_seconds);
  // Ends run_job from another thread (its lines answer until then).
  void stop() { stop_ = true; }

 private:
  int server_port_;
  std::vector<std::unique_ptr<UdpPeer>> peers_;
  std::atomic<bool> stop_{false};
};

}  // namespace zovezeri::testing
