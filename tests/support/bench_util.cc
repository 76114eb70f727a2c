#include "support/bench_util.h"

#include <fcntl.h>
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
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
  dir_ = tmpl;
  if (symlink("/bin/true", (dir_ + "/php").c_str()) != 0 || chdir(dir_.c_str()) != 0) {
    throw std::runtime_error("scratch folder");
  }
  const char* path = getenv("PATH");
  setenv("PATH", (dir_ + ":" + (path != nullptr ? path : "")).c_str(), 1);
}

NoopPhpFolder::~NoopPhpFolder() {
  const std::string rm = "rm -rf '" + dir_ + "'";
  int rc = system(rm.c_str());
  (void)rc;
}

ThreadedWorker::ThreadedWorker(const std::string& dbname, int metricsport) {
  fflush(stdout);
  saved_out_ = dup(1);
  saved_err_ = dup(2);
  const int null = open("/dev/null", O_WRONLY);
  dup2(null, 1);
  dup2(null, 2);
  close(null);

  cfg_.dbname = dbname;
  cfg_.user = TestDb::user();
  cfg_.password = TestDb::password();
  cfg_.phpport = 0;
  cfg_.metricsport = metricsport;
  worker_ = std::make_unique<Worker>(cfg_, clock_);
  if (worker_start(*worker_) != 0) throw std::runtime_error("worker start");
  port_ = bound_port(worker_->phpsock);
  thread_ = std::thread([this] {
    MainLoop loop(*worker_);
    while (!stop_ && loop.pass() == 0) {
    }
  });
}

ThreadedWorker::~ThreadedWorker() {
  stop_ = true;
  UdpPeer().send(port_, "CRON");  // wakes the loop
  thread_.join();
  while (worker_->scripts.running() > 0) worker_->scripts.reap();
  close(worker_->phpsock);
  fflush(stdout);
  fflush(stderr);
  dup2(saved_out_, 1);
  dup2(saved_err_, 2);
  close(saved_out_);
  close(saved_err_);
}

}  // namespace zovezeri::testing
