// A web-hook receiver on a loopback port (cpp-httplib): records every post
// with its Standard Webhooks headers and answers with a status the test
// sets, after a delay the test sets. It can be down (not listening) and
// come up again on the same port.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace zovezeri::testing {

struct HookPost {
  std::string path, id, timestamp, signature, body;
};

class HookReceiver {
 public:
  // Picks a free loopback port; listens at once when `up`.
  explicit HookReceiver(bool up = true);
  ~HookReceiver();
  void start();
  void stop();
  int port() const { return port_; }
  std::string url(const std::string& path = "/hook") const;

  std::atomic<int> status{204};
  std::atomic<int> delay_ms{0};

  std::vector<HookPost> posts() const;
  size_t count() const;
  void clear();
  // The distinct webhook-ids received.
  std::set<std::string> ids() const;
  // Waits until `n` distinct ids arrived (up to `timeout_ms`).
  bool wait_ids(size_t n, int timeout_ms) const;
  bool wait_count(size_t n, int timeout_ms) const;

 private:
  int port_ = 0;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<HookPost> posts_;
};

}  // namespace zovezeri::testing
