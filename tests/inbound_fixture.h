// The world of the inbound report tests: a worker (own database, fake clock,
// real UDP socket) working in a scratch folder, so its log and dopost.log
// stay there, with the recording `php` first on PATH.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "support/script_recorder.h"
#include "support/worker_harness.h"

namespace zovezeri::testing {

using Calls = std::vector<std::vector<std::string>>;

class InboundWorld {
 public:
  explicit InboundWorld(const std::string& tag) {
    char tmpl[] = "/tmp/zovezeri-inbound-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = tmpl;
    old_cwd_ = getcwd(nullptr, 0);
    if (chdir(dir_.c_str()) != 0) throw std::runtime_error("chdir");
    php = std::make_unique<ScriptRecorder>();
    h = std::make_unique<WorkerHarness>(tag);
  }
  std::unique_ptr<ScriptRecorder> php;
  std::unique_ptr<WorkerHarness> h;

  ~InboundWorld() {
    settle();
    h.reset();
    php.reset();
    if (chdir(old_cwd_) != 0) perror("chdir");
    free(old_cwd_);
    const std::string rm = "rm -rf '" + dir_ + "'";
    if (system(rm.c_str()) != 0) perror("rm");
  }

  Worker& w() { return *h->worker; }
  const std::string& dir() const { return dir_; }

  // The worker's reply to `bytes` (sent from the gateway peer), or "-" when
  // none came.
  std::string send(std::string_view bytes, int timeout_ms = 300) {
    return h->roundtrip(bytes, nullptr, timeout_ms).value_or("-");
  }

  // Every script call since the last look, once the started scripts ended.
  Calls scripts() {
    settle();
    Calls c = php->calls();
    php->clear();
    return c;
  }

 private:
  void settle() {
    if (!h || !h->worker) return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (h->worker->scripts.running() > 0 && std::chrono::steady_clock::now() < deadline) {
      h->worker->scripts.reap();
      usleep(2000);
    }
  }

  std::string dir_;
  char* old_cwd_ = nullptr;
};

}  // namespace zovezeri::testing
