// zovezeri-api's SMPP 3.4 server: binds of the accounts (keys with the
// scope `smpp`), enquire_link both ways, unbind, generic_nack, and
// submit_sm, query_sm and cancel_sm through the shared submit path.
//
// One thread owns every connection: it accepts, reads, frames, unpacks
// and packs PDUs (libsmpp34, whose error state is global, is only ever
// called from it), writes, and runs the timers from the Clock. What needs
// the database (a bind's password, a submit's rows, a query, a cancel) is
// handed to a few worker threads with a connection each; their answer
// comes back to the loop, which sends the response. A bind has at most
// kWindow requests in the workers' hands; while they are out, its socket
// is not read, so a client that sends faster waits in TCP.
//
// Lifetime: bind(), then serve() on a thread of its own until stop() is
// called from another thread; the Clock and the Config outlive the Server.
#pragma once

#include <mysql.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "app/keys.h"
#include "base/clock.h"
#include "base/config.h"
#include "smpp/concat.h"
#include "smpp/feed.h"

namespace zovezeri::smpp {

// A PDU's command_length: under 16 or over 64 KB closes the connection.
inline constexpr uint32_t kMinPdu = 16;
inline constexpr uint32_t kMaxPdu = 65536;
// Requests of one bind in the workers' hands at once.
inline constexpr int kWindow = 32;
// Bytes waiting to be written to a client that does not read: past this,
// nothing more is read from it.
inline constexpr size_t kMaxPending = 256 * 1024;
// Silence after which the server asks with enquire_link, and after which it
// closes the connection.
inline constexpr int32_t kEnquireSeconds = 30;
inline constexpr int32_t kSilenceSeconds = 90;
// A refused bind is logged at most this often per address.
inline constexpr int32_t kBindLogSeconds = 60;
// How often the keys of the binds are read again (a revoked key's binds
// end within this time).
inline constexpr int kKeyCheckSeconds = 2;
inline constexpr int kWorkers = 4;
// deliver_sm one bind has unanswered at once; an answer that does not come
// within kDeliverAnswerSeconds counts as an error.
inline constexpr int kDeliverWindow = 10;
// Waiting rows read at once for an account.
inline constexpr int kFetchRows = 200;
inline constexpr int32_t kDeliverAnswerSeconds = 60;
// The wait after a deliver_sm answered with an error: doubled at each, at
// most an hour.
inline constexpr int32_t kFirstRetrySeconds = 5;
inline constexpr int32_t kMaxRetrySeconds = 3600;
// `sends.error_no` of a destination cancelled with cancel_sm.
inline constexpr int kCancelledError = 410;
// message_state values (SMPP 3.4, 5.2.28).
enum MessageState : uint8_t {
  kEnroute = 1,
  kDelivered = 2,
  kExpired = 3,
  kDeleted = 4,
  kUndeliverable = 5,
  kAccepted = 6,
  kUnknown = 7,
  kRejected = 8
};

class Server {
 public:
  Server(const Config& cfg, Clock& clock);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on $smppbind:$smppport; false with the cause in *why.
  bool bind(std::string* why);
  int port() const { return port_; }
  // Serves until stop().
  void serve();
  void stop();
  // Called after a job is written (the API tells the server "CRON2").
  void set_job_written(std::function<void()> f) { job_written_ = std::move(f); }
  // The counters, in the metrics page's format.
  std::string metrics_text();

  struct Counters {
    std::atomic<uint64_t> connections{0};  // open now
    std::atomic<uint64_t> binds{0};        // bound now
    std::atomic<uint64_t> bind_failures{0};
    std::atomic<uint64_t> submits{0};  // submit_sm answered ESME_ROK
    std::atomic<uint64_t> refused{0};  // submit_sm answered with an error
    std::atomic<uint64_t> throttled{0};
    std::atomic<uint64_t> nacks{0};
    std::atomic<uint64_t> closed_silent{0};
    std::atomic<uint64_t> closed_bad_length{0};
    std::atomic<uint64_t> parts_expired{0};
    std::atomic<uint64_t> delivered{0};  // deliver_sm rows answered ESME_ROK
    std::atomic<uint64_t> deliver_retries{0};
  };
  const Counters& counters() const { return counters_; }

 private:
  struct Conn;
  // What a worker does with its database connection; the function it
  // returns runs on the loop thread with the connection, if it is still
  // open.
  using Apply = std::function<void(Conn&)>;
  using Work = std::function<Apply(MYSQL*& db)>;

  void loop_once(int timeout_ms);
  void accept_all();
  void on_readable(Conn& c);
  void on_writable(Conn& c);
  void handle_pdu(Conn& c, const uint8_t* pdu, uint32_t len);
  void handle_bind(Conn& c, uint32_t cmd, const uint8_t* pdu, uint32_t len);
  void handle_submit(Conn& c, const uint8_t* pdu, uint32_t len);
  void handle_query(Conn& c, const uint8_t* pdu, uint32_t len);
  void handle_cancel(Conn& c, const uint8_t* pdu, uint32_t len);
  void finish_submit(uint64_t conn_id, uint32_t seq, const std::string& number,
                     const std::string& text);
  void expire_parts(int32_t now);
  void timers(int32_t now);
  void send_pdu(Conn& c, uint32_t cmd, void* pdu);
  void send_header(Conn& c, uint32_t cmd, uint32_t status, uint32_t seq);
  void send_submit_resp(Conn& c, uint32_t seq, uint32_t status, const std::string& id);
  void nack(Conn& c, uint32_t status, uint32_t seq);
  void close_conn(Conn& c, const char* why);
  void update_interest(Conn& c);
  void note_bind_failure(const Conn& c, const std::string& system_id, const char* why);
  bool take_rate(int64_t key_id, int32_t now);
  void post(Conn& c, Work work);
  // Work of no connection: its Apply gets a stand-in connection.
  void post_global(Work work);

  // deliver_sm: the waiting rows of the accounts with a receiving bind.
  struct Waiting {
    int64_t row = 0;
    int kind = 0;  // 1 receipt, 2 received SMS
    std::string source, destination, message_id, text;
    uint8_t state = 0;
    int attempts = 0;
  };
  void pump(int32_t now);
  // The account's queued rows to its binds with room; a fetch when none
  // are queued.
  void pump_account(int64_t key_id, int32_t now);
  void hand_out(int64_t key_id, std::vector<Waiting> rows, int32_t now);
  int send_row(Conn& c, const Waiting& w, int32_t now);  // the PDUs sent
  void on_deliver_resp(Conn& c, uint32_t seq, uint32_t status);
  void release_deliveries(Conn& c);
  void finish_row(int64_t key_id, int64_t row, bool ok, int attempts);
  void worker_main();
  void wake();

  const Config& cfg_;
  Clock& clock_;
  int listen_fd_ = -1, epoll_fd_ = -1, wake_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::function<void()> job_written_;
  Counters counters_;

  // The loop thread's own.
  uint64_t next_id_ = 1;
  std::unordered_map<uint64_t, std::unique_ptr<Conn>> conns_;
  std::map<int64_t, int> binds_;  // per account
  struct Rate {
    int32_t second = 0;
    int count = 0;
  };
  std::map<int64_t, Rate> rates_;
  struct Failures {
    int32_t logged_at = 0;
    uint64_t since = 0;
  };
  std::map<std::string, Failures> failures_;
  int32_t last_timers_ = 0;
  std::chrono::steady_clock::time_point last_pump_{}, last_key_check_{};
  bool checking_keys_ = false;
  // The binds of keys revoked (or without the scope smpp) since their bind
  // get an unbind and are closed.
  void check_keys();
  Joiner joiner_;
  struct InFlight {
    int parts_left = 0;
    bool failed = false;
    bool finishing = false;  // its row is being written
    int attempts = 0;
  };
  struct Account {
    std::map<int64_t, InFlight> in_flight;  // by smpp_delivery id
    std::deque<Waiting> queued;             // fetched, not sent yet
    std::set<int64_t> queued_ids;
    std::set<uint64_t> receivers;  // its receiver and transceiver binds
    bool fetching = false;
  };
  std::map<int64_t, Account> accounts_;
  std::unique_ptr<Feed> feed_;

  // Shared with the workers.
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<uint64_t, Work>> work_;
  std::deque<std::pair<uint64_t, Apply>> done_;
  std::vector<std::thread> workers_;
};

void smpp_log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace zovezeri::smpp
