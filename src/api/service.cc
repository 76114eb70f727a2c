/*
 * Runs the HTTP side. The constructor configures cpp-httplib's server and registers the routes,
 * bind() claims the port, and serve() blocks in the listen loop while a housekeeping thread sends
 * CRON2 and sweeps old idempotency rows. job_written() and housekeeping() share jobs_written_ and
 * stopping_ under house_mu_, with house_cv_ waking the thread. Handlers take a database connection
 * through lease(), identify the key through caller(), and report failures as problem documents.
 * Authentication failures are counted, and logged at most once a minute per address.
 */
#include "api/service.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>
#include <thread>

#include "api/problem.h"
#include "api/request.h"
#include "app/submit.h"
#include "base/text.h"
#include "store/log.h"

namespace zovezeri::api {

// Forwards the printf-style arguments as a va_list, so every line carries the "zovezeri-api: "
// lead.
void api_log(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  stderr_line("zovezeri-api: ", fmt, ap);
  va_end(ap);
}

Service::Service(const Config& cfg) : cfg_(cfg), pool_(cfg, kDbConnections) {
  // Connections are served on a pool of kHttpThreads workers made by this factory.
  http_.new_task_queue = [] { return new httplib::ThreadPool(kHttpThreads); };
  // Bodies over kMaxBodyBytes are refused by the library with 413 before any route runs; the error
  // handler below words the answer.
  http_.set_payload_max_length(kMaxBodyBytes);
  // SO_REUSEADDR alone: the library's default adds SO_REUSEPORT, with
  // which a second API on the same port would share it without a word.
  http_.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  http_.set_tcp_nodelay(true);
  // A keep-alive connection serves at most 1000 requests and closes after 5 idle seconds; reads
  // and writes each time out after 5 seconds.
  http_.set_keep_alive_max_count(1000);
  http_.set_keep_alive_timeout(5);
  http_.set_read_timeout(5, 0);
  http_.set_write_timeout(5, 0);
  routes();
}

bool Service::bind(std::string* why) {
  // errno is read straight after the failed bind_to_port; port_ stays 0 on failure.
  if (!http_.bind_to_port(cfg_.apibind.c_str(), cfg_.apiport)) {
    *why = "cannot listen on " + cfg_.apibind + ":" + std::to_string(cfg_.apiport) + ": " +
           strerror(errno);
    return false;
  }
  port_ = cfg_.apiport;
  return true;
}

void Service::serve() {
  // Housekeeping starts before listening, so CRON2 and sweeps run from the first request on.
  std::thread house([this] { housekeeping(); });
  // Returns once stop() ends the listen loop.
  http_.listen_after_bind();
  {
    std::lock_guard<std::mutex> lock(house_mu_);
    // stopping_ is set under the lock before notifying, so the housekeeping thread cannot miss it
    // between its check and its wait; join then waits for its current round to end.
    stopping_ = true;
  }
  house_cv_.notify_all();
  house.join();
}

void Service::stop() { http_.stop(); }

void Service::job_written() {
  {
    std::lock_guard<std::mutex> lock(house_mu_);
    // Only a flag is set, so many jobs written before housekeeping wakes collapse into one CRON2.
    jobs_written_ = true;
  }
  house_cv_.notify_all();
}

void Service::housekeeping() {
  // Starting the clock one period in the past makes the first round sweep at once.
  auto swept = std::chrono::steady_clock::now() - std::chrono::seconds(kIdempotencySweepSeconds);
  std::unique_lock<std::mutex> lock(house_mu_);
  // A job written just before stop still gets its CRON2, because the round that sees stopping_
  // does its tell before the loop ends.
  while (!stopping_) {
    // Wakes at once when a job was written or stop is asked, otherwise after a second to see
    // whether a sweep is due.
    house_cv_.wait_for(lock, std::chrono::seconds(1),
                       [this] { return jobs_written_ || stopping_; });
    const bool tell = jobs_written_;
    jobs_written_ = false;
    const bool sweep =
        std::chrono::steady_clock::now() - swept >= std::chrono::seconds(kIdempotencySweepSeconds);
    if (!tell && !sweep) continue;
    // The lock is dropped for the database work and the pause, so job_written() never waits on
    // them.
    lock.unlock();
    std::string why;
    if (auto l = pool_.get(&why)) {
      if (tell) app::tell_cron2(app::instances_to_tell(l->db(), app::loopback(cfg_.phpport)), 0);
      if (sweep) {
        swept = std::chrono::steady_clock::now();
        // At most 10000 rows go per round; any left are taken by later sweeps, one every
        // kIdempotencySweepSeconds.
        if (!app::query(l->db(),
                        "delete from api_idempotency where created<unix_timestamp()-" +
                            std::to_string(kIdempotencySeconds) + " limit 10000",
                        nullptr, &why)) {
          // swept was reset before the query, so a failed sweep is next tried a full period later.
          l->check_lost();
          api_log("database: %s", why.c_str());
        }
      }
    } else if (tell) {
      // Without the database, the one instance of the settings.
      app::tell_cron2({app::loopback(cfg_.phpport)}, 0);
    }
    // The pause after each round caps CRON2 at one per kCron2Milliseconds; jobs written meanwhile
    // set the flag again and are told in the next round.
    std::this_thread::sleep_for(std::chrono::milliseconds(kCron2Milliseconds));
    lock.lock();
  }
}

void Service::routes() {
  http_.Post("/v1/messages",
             [this](const httplib::Request& q, httplib::Response& r) { post_message(q, r); });
  // The id is whatever follows the last slash and may be empty; here the resend route below needs
  // at least one character.
  http_.Get(R"(/v1/messages/([^/]*))",
            [this](const httplib::Request& q, httplib::Response& r) { get_message(q, r); });
  http_.Get("/v1/received",
            [this](const httplib::Request& q, httplib::Response& r) { get_received(q, r); });
  http_.Get("/v1/lines",
            [this](const httplib::Request& q, httplib::Response& r) { get_lines(q, r); });
  http_.Get("/v1/health",
            [this](const httplib::Request& q, httplib::Response& r) { get_health(q, r); });
  http_.Get("/v1/webhooks/failed",
            [this](const httplib::Request& q, httplib::Response& r) { get_failed_hooks(q, r); });
  http_.Post(R"(/v1/webhooks/failed/([^/]+)/resend)",
             [this](const httplib::Request& q, httplib::Response& r) { resend_hook(q, r); });
  http_.Get("/metrics",
            [this](const httplib::Request& q, httplib::Response& r) { get_metrics(q, r); });
  // Whatever the library refused before a route ran (a body over 1 MB, a
  // header line over 8 KB, no such route) is a problem document too.
  http_.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request& req,
                                                                  httplib::Response& res) {
    // A handler that already wrote a body keeps it; only the library's bare statuses are filled
    // in.
    if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    std::string detail;
    switch (res.status) {
      case 400:
        detail = "the request could not be read (a header line over 8 KB, or no HTTP/1.1 request)";
        break;
      case 404:
        detail = "no resource at " + std::string(utf8_cut(req.path, 200));
        break;
      case 405:
        detail = "this method is not served here";
        break;
      case 413:
        detail = "the body is over 1 MB";
        break;
      case 414:
        detail = "the request line is over 8 KB";
        break;
      default:
        // Any other status gets its standard title as the detail.
        detail = status_title(res.status);
        break;
    }
    problem(res, res.status, detail);
    return httplib::Server::HandlerResponse::Handled;
  }));
  http_.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
        std::string what = "unknown";
        try {
          std::rethrow_exception(ep);
        } catch (const std::exception& e) {
          what = e.what();
        } catch (...) {
        }
        api_log("request failed: %s", what.c_str());
        problem(res, 500, "the request failed on the server; its log says why");
      });
}

std::optional<app::Caller> Service::caller(const httplib::Request& req, httplib::Response& res,
                                           app::Scope scope) {
  const std::string auth = req.get_header_value("Authorization");
  constexpr std::string_view kBearer = "Bearer ";
  if (auth.empty()) {
    note_auth_failure(req.remote_addr, "no key");
    problem(res, 401, "no key: send \"Authorization: Bearer KEY\"", "Authorization");
    return std::nullopt;
  }
  // The scheme is matched without regard to case ("bearer", "BEARER"), and the header must be
  // longer than "Bearer " so that a key follows.
  if (auth.size() <= kBearer.size() || strncasecmp(auth.c_str(), "bearer ", kBearer.size()) != 0) {
    note_auth_failure(req.remote_addr, "not a bearer key");
    problem(res, 401, "the Authorization header is \"Bearer KEY\"", "Authorization");
    return std::nullopt;
  }
  // The connection is taken only after the header passes, so malformed headers cost no database
  // work.
  auto l = lease(res);
  if (!l) return std::nullopt;
  app::Caller c;
  std::string why;
  const app::Auth a =
      app::authenticate(l->db(), std::string_view(auth).substr(kBearer.size()), &c, &why);
  if (a == app::Auth::kDbError) {
    database_down(*l, why, res);
    return std::nullopt;
  }
  if (a == app::Auth::kBad) {
    note_auth_failure(req.remote_addr, "a key that is not (or no longer) valid");
    problem(res, 401, "the key is not valid (or was revoked)", "Authorization");
    return std::nullopt;
  }
  // A valid key without the scope is a 403 and is not counted as an authentication failure.
  if (!c.may(scope)) {
    problem(res, 403,
            "the key '" + c.name + "' has not the scope " + app::scopes_text(scope) + " (it has " +
                app::scopes_text(c.scopes) + ")");
    return std::nullopt;
  }
  return c;
}

void Service::note_auth_failure(const std::string& address, const char* why) {
  // The total counts every failure, including those whose log line is held back.
  ++auth_failures_;
  const int64_t now = time(nullptr);
  uint64_t more = 0;
  {
    std::lock_guard<std::mutex> lock(failures_mu_);
    // Bounded: when full, the addresses quiet for a minute go.
    constexpr size_t kAddresses = 4096;
    // With 4096 addresses stored, a new address first removes every entry logged 60 or more
    // seconds ago; if that frees none, its failure is counted but neither stored nor logged.
    if (failures_.size() >= kAddresses && failures_.find(address) == failures_.end()) {
      std::erase_if(failures_, [&](const auto& e) { return now - e.second.logged_at >= 60; });
      if (failures_.size() >= kAddresses) return;  // counted, not logged
    }
    Failures& f = failures_[address];
    // One line a minute per address: failures at 0, 10 and 20 seconds log the first and hold two,
    // and a failure at 70 logs with "2 more".
    if (f.logged_at != 0 && now - f.logged_at < 60) {
      ++f.since;
      return;
    }
    more = f.since;
    f.logged_at = now;
    f.since = 0;
  }
  // Logging happens after the lock is released, so a slow write does not hold other threads'
  // failures.
  api_log(
      "authentication failed from %s: %s (%llu more from there in the minute before; %llu "
      "since the start)",
      loggable(address).c_str(), why, static_cast<unsigned long long>(more),
      static_cast<unsigned long long>(auth_failures_.load()));
}

// On failure the cause goes only to the log, and the client sees a generic 503.
std::optional<DbPool::Lease> Service::lease(httplib::Response& res) {
  std::string why;
  auto l = pool_.get(&why);
  if (!l) {
    api_log("database: %s", why.c_str());
    problem(res, 503, "the database does not answer");
  }
  return l;
}

void Service::database_down(DbPool::Lease& l, const std::string& why, httplib::Response& res,
                            const char* detail) {
  // check_lost runs first so a connection that is gone is dropped rather than lent again.
  l.check_lost();
  api_log("database: %s", why.c_str());
  problem(res, 503, detail);
}

bool Service::page_params(const httplib::Request& req, httplib::Response& res, const char* what,
                          int64_t* after, int64_t* limit) {
  // A parameter left out keeps whatever the caller stored in *after or *limit; one that is present
  // but bad ends with a 422 naming it.
  if (req.has_param("after")) {
    const auto a = parse_count(req.get_param_value("after"), 0, INT32_MAX);
    if (!a) {
      problem(res, 422, std::string(what) + ", 0 or more", "after");
      return false;
    }
    *after = *a;
  }
  if (req.has_param("limit")) {
    const auto n = parse_count(req.get_param_value("limit"), 1, 1000);
    if (!n) {
      problem(res, 422, "1 to 1000", "limit");
      return false;
    }
    *limit = *n;
  }
  return true;
}

void Service::get_health(const httplib::Request&, httplib::Response& res) {
  // Starts from the loopback instance on phpport and takes the database's list once the database
  // answers.
  std::vector<sockaddr_in> instances{app::loopback(cfg_.phpport)};
  {
    // The lease lives only in this block, so the connection is given up before the UDP wait below.
    auto l = lease(res);
    if (!l) return;
    app::Table t;
    std::string why;
    // "select 1" proves the database answers; a failure is a 503.
    if (!app::query(l->db(), "select 1", &t, &why)) return database_down(*l, why, res);
    instances = app::instances_to_tell(l->db(), app::loopback(cfg_.phpport));
  }
  // A REMAIN probe to each instance: one answer is enough.
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  size_t answered = 0;
  // If the socket cannot be made, nothing is counted and the check ends in 503.
  if (fd >= 0) {
    static constexpr char kProbe[] = "REMAIN:0;zovezeri-api";
    for (const sockaddr_in& a : instances)
      sendto(fd, kProbe, sizeof kProbe - 1, 0, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    pollfd p{fd, POLLIN, 0};
    char buf[128];
    // Stops at the first datagram that begins with REMAIN; each wait lasts up to 2000 ms, and any
    // other datagram starts a new wait.
    while (answered == 0 && poll(&p, 1, 2000) > 0) {
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n >= 6 && memcmp(buf, "REMAIN", 6) == 0) ++answered;
      // EINTR and ECONNREFUSED (a UDP socket's report that an earlier sendto reached a closed
      // port) keep the loop going; any other error ends it.
      if (n < 0 && errno != EINTR && errno != ECONNREFUSED) break;
    }
    close(fd);
  }
  if (answered == 0) {
    problem(res, 503, "no server instance answers REMAIN");
    return;
  }
  // "instances" is the number probed, not the number that answered.
  nlohmann::json j = {{"status", "ok"},
                      {"database", "up"},
                      {"instances", instances.size()},
                      {"auth_failures", auth_failures_.load()}};
  send_json(res, 200, j.dump());
}

}  // namespace zovezeri::api
