#include "store/db.h"

#include <fcntl.h>

#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <thread>

#include "base/text.h"
#include "store/log.h"

namespace zovezeri {

namespace {

constexpr const char* kModule = "mysql";

// Connection-wide settings that must survive the library's own reconnects:
// the 4-byte character set and a lenient SQL mode, so an odd value from a
// gateway (a malformed sent time, an over-long name) is stored as well as it
// can be instead of losing the whole SMS.
constexpr const char* kCharset = "utf8mb4";
constexpr const char* kInitCommand = "SET SESSION sql_mode='NO_ENGINE_SUBSTITUTION'";

// Errors that mean the server cannot be reached or refuses this client, not
// that one statement was wrong.
bool connection_lost(unsigned int code) {
  switch (code) {
    case 1044:  // access denied to the database
    case 1045:  // access denied (user or password)
    case 1049:  // unknown database
    case 2002:  // no connection through the socket
    case 2003:  // no connection to the host
    case 2005:  // unknown host
    case 2006:  // server has gone away
    case 2013:  // connection lost during the statement
    case kShuttingDown:
    case kConnectionKilled:
    case kCommitFailed:
      return true;
    default:
      return false;
  }
}

// An INSERT or REPLACE: run twice, it adds a second row.
bool adds_rows(const char* sql) {
  while (*sql == ' ' || *sql == '\t' || *sql == '\n' || *sql == '(') ++sql;
  return strncasecmp(sql, "insert", 6) == 0 || strncasecmp(sql, "replace", 7) == 0;
}

long cost_us(const timeval& a, const timeval& b) {
  long cost = b.tv_usec - a.tv_usec;
  if (cost < 0) cost += 1000000;
  return cost;
}

}  // namespace

void Db::note_down(const char* host, const char* cause) {
  const int32_t now = clock_.now();
  if (!down_ || now - down_logged_at_ >= 60 || now < down_logged_at_) {
    WriteToLogAt(kLogErr, "database %s@%s/%s cannot be used: %s (trying again)", cfg_.user.c_str(),
                 host, cfg_.dbname.c_str(), cause);
    down_logged_at_ = now;
  }
  const bool was_down = down_;
  down_ = true;
  down_cause_ = strprintf("%s@%s/%s: %s", cfg_.user.c_str(), host, cfg_.dbname.c_str(), cause);
  if (!was_down && on_state) on_state(false, down_cause_);
}

void Db::note_up() {
  if (!down_) return;
  down_ = false;
  WriteToLogAt(kLogNotice, "database connection is back");
  if (on_state) on_state(true, "");
}

uint64_t Db::affected_rows() {
  if (conn_ == nullptr) return 0;
  const my_ulonglong n = mysql_affected_rows(conn_);
  return n == static_cast<my_ulonglong>(-1) ? 0 : static_cast<uint64_t>(n);
}

int Db::last_insert_id() {
  if (conn_ == nullptr) return 0;
  const my_ulonglong id = mysql_insert_id(conn_);
  return id > static_cast<my_ulonglong>(INT32_MAX) ? INT32_MAX : static_cast<int>(id);
}

int col_int(MYSQL_ROW row, int i) { return to_int_saturated(row[i]); }

Db::Db(const Config& cfg, Clock& clock)
    : cfg_(cfg), clock_(clock), buf_(new char[kStatementBytes]),
      hosts_(parse_db_hosts(cfg.mysqlhost)) {}

Db::~Db() {
  if (conn_ != nullptr) mysql_close(conn_);
}

std::string Db::host_text(size_t i) const {
  // One host: the setting as written, as the log always said it.
  if (hosts_.size() == 1) return cfg_.mysqlhost;
  const DbHost& h = hosts_[i];
  return h.port == 0 ? h.host : h.host + ":" + std::to_string(h.port);
}

MYSQL* Db::new_connection(bool reconnect, unsigned int connect_timeout) const {
  MYSQL* c = mysql_init(nullptr);
  my_bool again = reconnect ? 1 : 0;
  if (mysql_options(c, MYSQL_OPT_RECONNECT, &again) != 0) {
    DLOG(kModule, "Error %u: %s", mysql_errno(c), mysql_error(c));
  }
  if (connect_timeout > 0) mysql_options(c, MYSQL_OPT_CONNECT_TIMEOUT, &connect_timeout);
  // A node that hangs without closing the connection (frozen, cut off)
  // holds the worker only this long: the read or write then fails as a lost
  // connection does, and the statement moves to the next host.
  const unsigned int io_timeout = static_cast<unsigned int>(cfg_.dbtimeout);
  mysql_options(c, MYSQL_OPT_READ_TIMEOUT, &io_timeout);
  mysql_options(c, MYSQL_OPT_WRITE_TIMEOUT, &io_timeout);
  mysql_options(c, MYSQL_SET_CHARSET_NAME, kCharset);
  mysql_options(c, MYSQL_INIT_COMMAND, kInitCommand);
  return c;
}

bool Db::connect_host(MYSQL* c, const DbHost& h) const {
  return mysql_real_connect(c, h.host.c_str(), cfg_.user.c_str(), cfg_.password.c_str(),
                            cfg_.dbname.c_str(), h.port, nullptr, CLIENT_FOUND_ROWS) != nullptr;
}

bool Db::connect_to(size_t i) {
  if (conn_ != nullptr) mysql_close(conn_);
  cur_ = i;
  // One host: the library reconnects by itself. Several: a lost connection
  // moves to the next host instead (failover), so the library must not hold
  // on to the lost one, and a host that does not answer must not hold up
  // the move to the next.
  const bool several = hosts_.size() > 1;
  conn_ = new_connection(!several, several ? 3 : 0);
  DLOG_STEP(kModule);
  if (connect_host(conn_, hosts_[i])) return true;
  DLOG(kModule, "Error connecting to database:%s", mysql_error(conn_));
  note_down(host_text(i).c_str(), mysql_error(conn_));
  mysql_close(conn_);
  conn_ = nullptr;
  return false;
}

bool Db::db_init_until(const std::atomic<bool>& stop) {
  struct Stopped {};
  waiting = [&stop](const std::string&, int seconds) {
    for (int i = 0; i < seconds * 10; ++i) {
      if (stop) throw Stopped{};
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  };
  bool done = true;
  try {
    db_init();
  } catch (const Stopped&) {
    done = false;
  }
  waiting = nullptr;
  return done;
}

int Db::db_init() {
  for (;;) {
    DLOG_STEP(kModule);
    // Every host once, from the one in use, before the pause.
    bool up = false;
    for (size_t k = 0; k < hosts_.size() && !up; ++k) up = connect_to((cur_ + k) % hosts_.size());
    if (up) break;
    if (waiting) {
      waiting(down_cause_, 5);
    } else {
      clock_.sleep_seconds(5);
    }
  }
  mark_cloexec();
  note_up();
  DLOG_STEP(kModule);
  const char* names = "SET NAMES 'utf8mb4'";
  if (mysql_query(conn_, names) != 0) {
    DLOG(kModule, "set code error:%s[%s]", names, mysql_error(conn_));
  }
  DLOG_STEP(kModule);
  return 0;
}

bool Db::failover() {
  const size_t n = hosts_.size();
  const size_t from = cur_;
  for (size_t k = 1; k <= n; ++k) {
    const size_t i = (from + k) % n;
    if (connect_to(i)) {
      mark_cloexec();
      if (i != from) WriteToLog("database connection moved to %s", host_text(i).c_str());
      if (i != 0) home_at_ = clock_.now() + kHomeCheckSeconds;
      return true;
    }
  }
  // Every host failed: the next round waits a second (each statement until
  // then fails at once), so a cluster that is away is not hammered.
  round_at_ = clock_.now() + 1;
  return false;
}

void Db::go_home() {
  home_at_ = clock_.now() + kHomeCheckSeconds;
  // A first host that hangs holds the worker no longer than a connection
  // attempt and one read.
  MYSQL* probe = new_connection(false, 2);
  bool synced = false;
  if (connect_host(probe, hosts_[0]) &&
      mysql_query(probe, "show status like 'wsrep_local_state'") == 0) {
    // 4: synced. A server without the variable is not a cluster node: it
    // answered, that is enough.
    MYSQL_RES* r = mysql_store_result(probe);
    MYSQL_ROW row = r != nullptr ? mysql_fetch_row(r) : nullptr;
    synced = r != nullptr && (row == nullptr || (row[1] != nullptr && strcmp(row[1], "4") == 0));
    if (r != nullptr) mysql_free_result(r);
  }
  if (!synced) {
    DLOG(kModule, "first host %s not back yet", host_text(0).c_str());
    mysql_close(probe);
    return;
  }
  const std::string from = host_text(cur_);
  mysql_close(conn_);
  conn_ = probe;
  cur_ = 0;
  thread_id_ = 0;
  mark_cloexec();
  if (mysql_query(conn_, "SET NAMES 'utf8mb4'") != 0) {
    DLOG(kModule, "set code error:%s", mysql_error(conn_));
  }
  WriteToLog("database connection moved back to %s (from %s): it is synced again",
             host_text(0).c_str(), from.c_str());
}

// The library opens the connection's socket (again after each reconnect)
// without close-on-exec; a script started later must not hold it.
void Db::mark_cloexec() {
  const int fd = static_cast<int>(mysql_get_socket(conn_));
  if (fd < 0) return;
  const int flags = fcntl(fd, F_GETFD);
  if (flags >= 0 && (flags & FD_CLOEXEC) == 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

int Db::run(const char* sql, size_t len, bool store, DbResult* out) {
  const bool several = hosts_.size() > 1;
  for (int attempt = 1;; ++attempt) {
    if (several && conn_ == nullptr && clock_.now() >= round_at_) failover();
    // A refused statement inside an open transaction is not run again on
    // its own: the whole transaction was rolled back.
    unsigned int status = 0;
    if (conn_ != nullptr) mariadb_get_infov(conn_, MARIADB_CONNECTION_SERVER_STATUS, &status);
    const bool in_transaction = (status & SERVER_STATUS_IN_TRANS) != 0;
    if (several && cur_ != 0 && conn_ != nullptr && !in_transaction && clock_.now() >= home_at_) {
      go_home();
    }
    const timeval before = clock_.now_tv();
    const unsigned injected = error_hook ? error_hook(sql) : 0;
    const bool refused = injected == 0 && fail_hook && fail_hook(sql);
    bool failed = injected != 0 || refused || conn_ == nullptr || mysql_real_query(conn_, sql, len) != 0;
    MYSQL_RES* res = nullptr;
    if (!failed && store) {
      res = mysql_store_result(conn_);
      if (res == nullptr && mysql_field_count(conn_) != 0) failed = true;
    } else if (!failed && mysql_field_count(conn_) != 0) {
      // Rows nobody asked for: read and dropped, or every later statement
      // would fail as out of sync.
      mysql_free_result(mysql_store_result(conn_));
    }
    if (!failed) {
      mark_cloexec();
      note_up();
      // A new connection id after a success: the library connected again.
      const unsigned long id = mysql_thread_id(conn_);
      if (thread_id_ != 0 && id != thread_id_) ++reconnects;
      thread_id_ = id;
      const long cost = cost_us(before, clock_.now_tv());
      if (cost > 10000) DLOG(kModule, "large query:%ld", cost);
      DLOG(kModule, "cost: %ldus, ok:[%s]", cost, sql);
      if (out != nullptr) out->reset(res);
      return 0;
    }
    const unsigned code = injected != 0                     ? injected
                          : !refused && conn_ != nullptr ? mysql_errno(conn_)
                                                         : 0;
    const char* text = injected != 0 ? "refused by the test seam"
                       : code != 0   ? mysql_error(conn_)
                                     : "statement refused";
    DLOG(kModule, "mysql error [%s] %s", sql, text);
    bool again = false;
    if (code == kDeadlock || code == kNotSynced) {
      // Not done: run it again, a node that is not synced left for the next.
      again = !in_transaction;
      if (again && code == kNotSynced && several) failover();
    } else if (conn_ != nullptr && connection_lost(code)) {
      note_down(host_text(cur_).c_str(), text);
      // Several hosts: on to the next, and the statement runs again there,
      // unless it was lost on its way back (2013, 1927, 1180) and adds rows: it may have
      // been committed, and its caller sees the failure as with one host (a
      // report is then sent again and its repeat number recognised). The
      // server's updates set values by id, so running one twice ends the same.
      const bool unknown = code == 2013 || code == kConnectionKilled || code == kCommitFailed;
      if (several && failover()) again = !in_transaction && (!unknown || !adds_rows(sql));
    }
    if (!again || attempt >= kStatementAttempts) {
      ++errors;
      return -1;
    }
  }
}

int Db::db_query(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf_.get(), kStatementBytes, fmt, ap);
  va_end(ap);
  if (n < 0) return -1;
  size_t len = static_cast<size_t>(n) < kStatementBytes ? n : kStatementBytes - 1;
  return run(buf_.get(), len, false, nullptr);
}

DbResult Db::db_query_store_result(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf_.get(), kStatementBytes, fmt, ap);
  va_end(ap);
  DbResult res;
  if (n < 0) return res;
  size_t len = static_cast<size_t>(n) < kStatementBytes ? n : kStatementBytes - 1;
  run(buf_.get(), len, true, &res);
  return res;
}

int Db::db_transaction(const std::vector<std::string>& statements) {
  if (run("start transaction", 17, false, nullptr) != 0) return -1;
  const unsigned long started = conn_ != nullptr ? mysql_thread_id(conn_) : 0;
  auto same_connection = [&] { return conn_ != nullptr && mysql_thread_id(conn_) == started; };
  for (const std::string& sql : statements) {
    if (run(sql.data(), sql.size(), false, nullptr) != 0 || !same_connection()) {
      if (same_connection()) run("rollback", 8, false, nullptr);
      return -1;
    }
  }
  if (run("commit", 6, false, nullptr) != 0 || !same_connection()) return -1;
  return 0;
}

namespace {

// What the client library's escaping does for utf8mb4 (no byte of a
// multi-byte character is special), for a Db that has no connection yet.
size_t escape_unconnected(char* to, const char* from, size_t len) {
  char* out = to;
  for (size_t i = 0; i < len; ++i) {
    char e = 0;
    switch (from[i]) {
      case '\0': e = '0'; break;
      case '\n': e = 'n'; break;
      case '\r': e = 'r'; break;
      case '\\': e = '\\'; break;
      case '\'': e = '\''; break;
      case '"': e = '"'; break;
      case '\032': e = 'Z'; break;
    }
    if (e != 0) {
      *out++ = '\\';
      *out++ = e;
    } else {
      *out++ = from[i];
    }
  }
  *out = '\0';
  return static_cast<size_t>(out - to);
}

}  // namespace

size_t Db::escape_into(char* dst, std::string_view src) {
  if (conn_ != nullptr) return mysql_real_escape_string(conn_, dst, src.data(), src.size());
  return escape_unconnected(dst, src.data(), src.size());
}

void Db::db_escape_string(char* dst, std::string_view src) {
  escape_into(dst + strlen(dst), src);
}

std::string Db::esc(std::string_view src) {
  std::string out(2 * src.size() + 1, '\0');
  out.resize(escape_into(out.data(), src));
  return out;
}

}  // namespace zovezeri
