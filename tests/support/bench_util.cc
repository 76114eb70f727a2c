/*
 * Provides helpers for benchmarks: a scratch working folder whose `php` is /bin/true, redirection
 * of file descriptors 1 and 2 to /dev/null, a raw MySQL client, a worker whose main loop runs on a
 * thread, and simulated lines that answer over UDP. In ThreadedWorker, quiet_ is built before the
 * constructor body runs, so the worker's start is already silenced. Members are destroyed in
 * reverse order, so quiet_ restores output only after the destructor body has finished reaping
 * scripts.
 */
#include "support/bench_util.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "core/main_loop.h"
#include "support/test_db.h"
#include "support/udp_peer.h"

namespace zovezeri::testing {

NoopPhpFolder::NoopPhpFolder(const std::string& tag) {
  std::string tmpl = "/tmp/zovezeri-" + tag + "-XXXXXX";
  // Since C++17, data() is writable, so mkdtemp can fill in the name in place.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
  dir_ = tmpl;
  // Because the folder is put first on PATH, a bare `php` resolves to the /bin/true link.
  if (symlink("/bin/true", (dir_ + "/php").c_str()) != 0 || chdir(dir_.c_str()) != 0) {
    throw std::runtime_error("scratch folder");
  }
  const char* path = getenv("PATH");
  setenv("PATH", (dir_ + ":" + (path != nullptr ? path : "")).c_str(), 1);
}

NoopPhpFolder::~NoopPhpFolder() {
  const std::string rm = "rm -rf '" + dir_ + "'";
  // The removal's result is ignored; a failure leaves the folder behind without an error.
  int rc = system(rm.c_str());
  (void)rc;
}

QuietOutput::QuietOutput() {
  // Flushing first sends buffered text to the old targets before the redirect; the destructor
  // flushes again, so text written while quiet goes to /dev/null.
  fflush(stdout);
  fflush(stderr);
  saved_out_ = dup(1);
  saved_err_ = dup(2);
  const int null = open("/dev/null", O_WRONLY);
  dup2(null, 1);
  dup2(null, 2);
  close(null);
}

QuietOutput::~QuietOutput() {
  fflush(stdout);
  fflush(stderr);
  dup2(saved_out_, 1);
  dup2(saved_err_, 2);
  close(saved_out_);
  close(saved_err_);
}

BareDb::BareDb(const std::string& dbname) {
  c_ = mysql_init(nullptr);
  mysql_options(c_, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  if (mysql_real_connect(c_, "localhost", TestDb::user().c_str(), TestDb::password().c_str(),
                         dbname.c_str(), 0, getenv("MYSQL_UNIX_PORT"), 0) == nullptr) {
    throw std::runtime_error(mysql_error(c_));
  }
}

BareDb::~BareDb() { mysql_close(c_); }

std::string BareDb::query(const std::string& sql, bool rows) {
  if (mysql_real_query(c_, sql.data(), sql.size()) != 0) throw std::runtime_error(mysql_error(c_));
  if (!rows) return "";
  MYSQL_RES* r = mysql_store_result(c_);
  std::string first;
  // Only the first column of the first row is kept; a NULL value gives "".
  if (MYSQL_ROW row = mysql_fetch_row(r); row != nullptr && row[0] != nullptr) first = row[0];
  while (mysql_fetch_row(r) != nullptr) {
  }
  mysql_free_result(r);
  return first;
}

std::string BareDb::esc(const std::string& s) {
  // Escaping can double every byte and writes a terminating NUL, hence 2n+1; resize then trims to
  // the returned length.
  std::string out(2 * s.size() + 1, '\0');
  out.resize(mysql_real_escape_string(c_, out.data(), s.data(), s.size()));
  return out;
}

ThreadedWorker::ThreadedWorker(const std::string& dbname, int metricsport,
                               const std::string& dbhost, const std::string& instance) {
  cfg_.mysqlhost = dbhost;
  cfg_.instance = instance;
  cfg_.dbname = dbname;
  cfg_.user = TestDb::user();
  cfg_.password = TestDb::password();
  // Port 0 lets the system choose; bound_port then reads the port actually bound.
  cfg_.phpport = 0;
  cfg_.metricsport = metricsport;
  worker_ = std::make_unique<Worker>(cfg_, clock_);
  if (worker_start(*worker_) != 0) throw std::runtime_error("worker start");
  port_ = bound_port(worker_->phpsock);
  // pass() repeats until stop_ is set or it returns non-zero; stop_ is atomic because stop() sets
  // it from another thread.
  thread_ = std::thread([this] {
    MainLoop loop(*worker_);
    while (!stop_ && loop.pass() == 0) {
    }
  });
}

const Stats& ThreadedWorker::stop() {
  // The flag makes a second call, such as the destructor's, skip the join and just return the
  // counters.
  if (!stop_) {
    stop_ = true;
    UdpPeer().send(port_, "CRON");  // wakes the loop
    thread_.join();
  }
  return worker_->stats;
}

ThreadedWorker::~ThreadedWorker() {
  // After the thread ends, scripts still running are reaped until none remain, and only then is
  // the socket closed.
  stop();
  while (worker_->scripts.running() > 0) worker_->scripts.reap();
  close(worker_->phpsock);
}

AnsweringLines::AnsweringLines(int server_port, int lines, int first)
    : server_port_(server_port) {
  for (int id = first; id < first + lines; ++id) {
    peers_.push_back(std::make_unique<UdpPeer>());
    UdpPeer& p = *peers_.back();
    // Each peer logs in as L<id> with password p<id> and must get a reply within 3000 ms, or the
    // constructor throws.
    p.send(server_port, "req:1;id:L" + std::to_string(id) + ";pass:p" + std::to_string(id) +
                            ";num:;signal:20;gsm_status:LOGIN;");
    if (!p.recv(3000)) throw std::runtime_error("no keepalive reply");
  }
}

double AnsweringLines::run_job(double limit_seconds) {
  std::vector<pollfd> fds;
  for (auto& p : peers_) fds.push_back(pollfd{p->fd(), POLLIN, 0});
  UdpPeer web;
  const auto start = SteadyClock::now();
  web.send(server_port_, "CRON2");
  size_t done = 0;
  char buf[2048];
  while (done < peers_.size() && !stop_ && seconds_since(start) < limit_seconds) {
    // The 100 ms poll timeout rechecks stop_ and the limit at least that often.
    if (poll(fds.data(), fds.size(), 100) <= 0) continue;
    for (size_t i = 0; i < fds.size(); ++i) {
      if ((fds[i].revents & POLLIN) == 0) continue;
      ssize_t n;
      // The non-blocking recv drains every datagram queued on a readable socket before polling
      // again.
      while ((n = recv(fds[i].fd, buf, sizeof buf - 1, MSG_DONTWAIT)) > 0) {
        const std::vector<std::string> w = split_words(std::string(buf, static_cast<size_t>(n)));
        if (w.size() < 2) continue;
        // "MSG x" gets "SEND x", and "SEND x y" gets "OK x y n", where n is the peer's 1-based
        // position (e.g. the second peer sends 2). Each "DONE" counts once toward the total.
        if (w[0] == "MSG") {
          peers_[i]->send(server_port_, "SEND " + w[1]);
        } else if (w[0] == "SEND" && w.size() > 2) {
          peers_[i]->send(server_port_, "OK " + w[1] + " " + w[2] + " " + std::to_string(i + 1));
        } else if (w[0] == "DONE") {
          ++done;
        }
      }
    }
  }
  // The time is returned even when the limit or stop() cut the job short.
  return seconds_since(start);
}

}  // namespace zovezeri::testing
