/*
 * Runs an httplib server on a fixed loopback port in a background thread and records every POST
 * under mu_, so the test thread can read the list while handlers run. The port is chosen once in
 * the constructor, so stop() followed by start() reuses it and the hook looks down and then back
 * up. status and delay_ms are atomics read on each post, so a test can change them while the
 * server is live. wait_ids and wait_count poll the recorded list every 20 ms.
 */
#include "support/hook_receiver.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace zovezeri::testing {
namespace {

int free_port() {
  // Binding to port 0 lets the kernel pick a free port; the socket is closed at once, and start()
  // later retries its own bind for up to about five seconds if that port is busy.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind");
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

}  // namespace

HookReceiver::HookReceiver(bool up) : port_(free_port()) {
  if (up) start();
}

HookReceiver::~HookReceiver() { stop(); }

void HookReceiver::start() {
  // A second start() while the server is running keeps the existing server.
  if (server_) return;
  server_ = std::make_unique<httplib::Server>();
  // Keep-alive connections each hold a thread: enough for every post at once.
  server_->new_task_queue = [] { return new httplib::ThreadPool(48); };
  // A very high per-connection request cap keeps a client's keep-alive connection open across many
  // posts.
  server_->set_keep_alive_max_count(1000000);
  server_->Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
    {
      // The post is stored before the delay and the status, so it counts even when its client
      // gives up waiting for the answer.
      std::lock_guard<std::mutex> lock(mu_);
      posts_.push_back(HookPost{req.path, req.get_header_value("webhook-id"),
                                req.get_header_value("webhook-timestamp"),
                                req.get_header_value("webhook-signature"), req.body});
    }
    if (const int ms = delay_ms.load(); ms > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    // The status is read after the delay, so a change made during the delay applies to this
    // answer.
    res.status = status.load();
  });
  // Bound and listening on return: connections wait in the backlog until
  // the accept loop runs.
  for (int i = 0; i < 100 && !server_->bind_to_port("127.0.0.1", port_); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // listen_after_bind blocks in this thread until stop() is called.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
}

void HookReceiver::stop() {
  if (!server_) return;
  // server_->stop() makes listen_after_bind return, so the join ends; resetting server_ lets a
  // later start() build a fresh server on the same port.
  server_->stop();
  if (thread_.joinable()) thread_.join();
  server_.reset();
}

std::string HookReceiver::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<HookPost> HookReceiver::posts() const {
  std::lock_guard<std::mutex> lock(mu_);
  // Returns a copy, so the caller can go through it without holding mu_ while handlers append.
  return posts_;
}

size_t HookReceiver::count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return posts_.size();
}

void HookReceiver::clear() {
  std::lock_guard<std::mutex> lock(mu_);
  posts_.clear();
}

std::set<std::string> HookReceiver::ids() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::set<std::string> s;
  for (const HookPost& p : posts_) s.insert(p.id);
  return s;
}

bool HookReceiver::wait_ids(size_t n, int timeout_ms) const {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // ids() counts distinct webhook-ids, so redeliveries that reuse one id do not satisfy the wait;
  // posts with no such header together add the empty string as a single id.
  while (ids().size() < n) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

bool HookReceiver::wait_count(size_t n, int timeout_ms) const {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (count() < n) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace zovezeri::testing
