// zovezeri-api's HTTP side: the routes under /v1 on cpp-httplib's server
// (HTTP/1.1, keep-alive, a pool of threads), the keys that open them, the
// database pool they share and the problem documents for every error.
//
// Lifetime: one Service per process; serve() runs until stop() is called
// from another thread (a signal handler's thread in the program).
#pragma once

#include <httplib.h>
#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "api/db_pool.h"
#include "app/keys.h"
#include "base/config.h"

namespace zovezeri::api {

// Threads that serve connections: an idle keep-alive connection holds one
// until its 5-second read time-out.
inline constexpr size_t kHttpThreads = 128;
inline constexpr size_t kDbConnections = 32;
// Jobs written close together are told to the server instances with one
// "CRON2" (each makes the send engine load its jobs again): at most one in
// this many milliseconds.
inline constexpr int kCron2Milliseconds = 100;
// How often answers kept for an Idempotency-Key longer than 24 hours are
// removed.
inline constexpr int kIdempotencySweepSeconds = 600;
// Received SMS are listed once this many seconds old: rows that commit out
// of id order (on a cluster) are all in by then.
inline constexpr int kReceivedSettleSeconds = 5;
// The same Idempotency-Key with the same body within this time gets the
// first answer again.
inline constexpr int kIdempotencySeconds = 86400;
inline constexpr size_t kMaxIdempotencyKey = 255;

class Service {
 public:
  explicit Service(const Config& cfg);
  // Binds $apibind:$apiport; false with the cause in *why.
  bool bind(std::string* why);
  int port() const { return port_; }
  // Serves until stop(); the housekeeping (CRON2, the sweep of old
  // idempotency answers) runs on a thread of its own meanwhile.
  void serve();
  void stop();

  // Failed authentications since the start.
  uint64_t auth_failures() const { return auth_failures_; }
  // The web-hook delivery's metrics, for the page at /metrics (set before
  // serve()).
  void set_hook_metrics(std::function<std::string()> f) { hook_metrics_ = std::move(f); }
  // More metrics for the page (the SMPP server's), set before serve().
  void set_more_metrics(std::function<std::string()> f) { more_metrics_ = std::move(f); }
  // A job was written (here or by another door of this process): "CRON2"
  // goes out within kCron2Milliseconds.
  void job_written();

 private:
  void routes();
  // The caller behind the request's key, or a problem document in `res`
  // (401, 403, 503) and none.
  std::optional<app::Caller> caller(const httplib::Request& req, httplib::Response& res,
                                    app::Scope scope);
  void note_auth_failure(const std::string& address, const char* why);
  // A connection from the pool, or a 503 in `res` and none.
  std::optional<DbPool::Lease> lease(httplib::Response& res);
  // The database failed a request: the connection is dropped when it was
  // lost, the cause goes to the log, and `res` gets a 503.
  static void database_down(DbPool::Lease& l, const std::string& why, httplib::Response& res,
                            const char* detail = "the database does not answer");
  // A list's page: ?after= (an id, `what` names it in the error) and
  // ?limit= (1 to 1000, default 100); false with a 422 in `res`.
  static bool page_params(const httplib::Request& req, httplib::Response& res, const char* what,
                          int64_t* after, int64_t* limit);

  void post_message(const httplib::Request& req, httplib::Response& res);
  void get_message(const httplib::Request& req, httplib::Response& res);
  void get_received(const httplib::Request& req, httplib::Response& res);
  void get_lines(const httplib::Request& req, httplib::Response& res);
  void get_health(const httplib::Request& req, httplib::Response& res);
  // The web-hook events given up (admin), and one of them sent again.
  void get_failed_hooks(const httplib::Request& req, httplib::Response& res);
  void resend_hook(const httplib::Request& req, httplib::Response& res);
  void get_metrics(const httplib::Request& req, httplib::Response& res);
  std::function<std::string()> hook_metrics_, more_metrics_;

  const Config& cfg_;
  httplib::Server http_;
  DbPool pool_;
  int port_ = 0;
  std::atomic<uint64_t> auth_failures_{0};
  struct Failures {
    int64_t logged_at = 0;
    uint64_t since = 0;  // failures not logged since then
  };
  std::mutex failures_mu_;
  std::map<std::string, Failures> failures_;

  void housekeeping();
  std::mutex house_mu_;
  std::condition_variable house_cv_;
  bool jobs_written_ = false;
  bool stopping_ = false;
};

// A line on standard error (the journal, under systemd).
void api_log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace zovezeri::api
