// The one database connection of the worker.
//
// Every statement of the server goes through db_query (no rows) or
// db_query_store_result (rows); each is timed and traced. The connection
// reconnects by itself after the server drops it; it speaks utf8mb4 so every
// SMS text, emoji included, is stored whole. Texts from datagrams and from
// the database enter statements only through esc().
//
// `$dbhost` may list several hosts of one Galera cluster ("db1,db2:3307"):
// the connection uses the first that answers and, when it loses its host,
// moves to the next one round the list (the 5-second pause comes only after
// every host was tried). A statement that the cluster refused as not done
// (a certification conflict, a node not yet synced) is run again a few
// times; it is never reported as done before the database said so.
//
// Lifetime: a Db lives as long as its worker; DbResult owns a stored result
// until it is destroyed (db_free_result is the explicit form).
#pragma once

#include <mysql.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/config.h"

namespace zovezeri {

inline constexpr size_t kStatementBytes = 2048000;

// DbHost and parse_db_hosts (the hosts of `$dbhost`) are in base/config.h.

// Errors after which a statement surely did not take effect and may run again:
// a certification conflict (1213, reported at commit) and a node that is not
// synced with its cluster (1047).
inline constexpr unsigned kDeadlock = 1213;
inline constexpr unsigned kNotSynced = 1047;
// Errors a node gives while it is leaving, shutting down or outside the
// cluster's primary component: the statement is taken to another host.
// 1053: server shutdown in progress; 1927: the connection was killed (the
// node dropped its clients); 1180: the commit failed on the node. Whether a
// statement took effect before 1927 or 1180 is not known (as after 2013).
inline constexpr unsigned kShuttingDown = 1053;
inline constexpr unsigned kConnectionKilled = 1927;
inline constexpr unsigned kCommitFailed = 1180;
// Several hosts, on another than the first: how often the first is asked
// whether it is back and synced (the connection then moves back to it).
inline constexpr int32_t kHomeCheckSeconds = 30;
// How many times a statement runs at most when the cluster keeps refusing it.
inline constexpr int kStatementAttempts = 4;

struct ResultFree {
  void operator()(MYSQL_RES* r) const { mysql_free_result(r); }
};
using DbResult = std::unique_ptr<MYSQL_RES, ResultFree>;

class Db {
 public:
  Db(const Config& cfg, Clock& clock);
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // Connects, retrying every 5 seconds until the database answers; between
  // the rounds it calls `waiting` (when set) with the cause instead of
  // sleeping, which must then take the 5 seconds itself.
  int db_init();
  // db_init for a thread that may be told to stop: waits in steps of
  // 100 ms, and gives up (false) once `stop` is set.
  bool db_init_until(const std::atomic<bool>& stop);
  std::function<void(const std::string& cause, int seconds)> waiting;
  // Called when the database cannot be used (false, with the cause) and
  // when it can again (true), once for each change.
  std::function<void(bool up, const std::string& cause)> on_state;
  bool connected() const { return conn_ != nullptr; }

  // 0 on success, -1 on failure (traced as "mysql error [...] ...").
  int db_query(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  // The stored rows, or null on failure or when the statement has no rows.
  DbResult db_query_store_result(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  // Runs the statements in one transaction: 0 when it was committed, -1
  // when it was not or may not have been (then it was rolled back where it
  // could be, and nothing of it is reported as done). A connection that was
  // opened again in the middle (the library's reconnect) fails it: the
  // statements before were rolled back with the old one.
  int db_transaction(const std::vector<std::string>& statements);

  // Appends the escaped form of `src` (all its bytes, NUL included) to the
  // text at `dst`, which must have room for 2 * len + 1 more bytes.
  void db_escape_string(char* dst, std::string_view src);
  // The escaped form of `src`, ready to stand between single quotes. Safe
  // before the connection exists (the same escaping, without the library).
  std::string esc(std::string_view src);

  // Test seam: when set and it returns true for a statement, the statement
  // fails as if the database had refused it.
  std::function<bool(const char* sql)> fail_hook;
  // Test seam: when set and it returns an error number (not 0) for a
  // statement, the statement is not sent and fails as if the server had
  // answered with that error, so what follows (retry, failover) is the same.
  std::function<unsigned(const char* sql)> error_hook;

  // The host list, and the entry in use (or tried last).
  const std::vector<DbHost>& hosts() const { return hosts_; }
  size_t host_index() const { return cur_; }

  MYSQL* conn() { return conn_; }
  // The id the last insert on this connection made, as the server reported
  // it with the insert (no statement); 0 when there is none, held at the
  // 32-bit limit.
  int last_insert_id();
  // The rows the last statement matched (the connection counts found rows,
  // so a conditional update's claim went through when it is 1, even where it
  // wrote the values the row had); 0 without a connection.
  uint64_t affected_rows();

  // For the metrics page: failed statements, and the times the library
  // connected again after the server dropped the connection.
  uint64_t errors = 0;
  uint64_t reconnects = 0;

 private:
  int run(const char* sql, size_t len, bool store, DbResult* out);
  // Opens a connection to hosts_[i]; false (conn_ null) when it fails.
  bool connect_to(size_t i);
  // A connection handle with this server's options (character set, SQL
  // mode, read and write time-outs); `connect_timeout` 0: the library's.
  MYSQL* new_connection(bool reconnect, unsigned int connect_timeout) const;
  bool connect_host(MYSQL* c, const DbHost& h) const;
  // Several hosts: drops the connection and opens one to the next host that
  // answers, each tried once round the list (the one just lost last).
  bool failover();
  // Several hosts, away from the first: every kHomeCheckSeconds, a new
  // connection to the first host that is synced with its cluster replaces
  // the current one, so instances do not stay gathered on one node.
  void go_home();
  std::string host_text(size_t i) const;
  // Escapes `src` to `dst` (room for 2 * size + 1 bytes); the length written.
  size_t escape_into(char* dst, std::string_view src);
  void mark_cloexec();
  // The database cannot be reached or refuses the login: the cause goes to
  // the log at once and then at most once a minute while it lasts; the
  // first success after it says the connection is back.
  void note_down(const char* host, const char* cause);
  void note_up();

  const Config& cfg_;
  Clock& clock_;
  MYSQL* conn_ = nullptr;
  unsigned long thread_id_ = 0;  // the server's id of the current connection
  std::unique_ptr<char[]> buf_;
  std::vector<DbHost> hosts_;
  size_t cur_ = 0;
  // Several hosts, all lost: no new round of connection attempts before this.
  int32_t round_at_ = 0;
  int32_t home_at_ = 0;  // the next check of the first host
  bool down_ = false;
  int32_t down_logged_at_ = 0;
  std::string down_cause_;  // "mivo@localhost/mivo: <the library's error>"
};

inline uint64_t db_num_rows(const DbResult& r) { return r ? mysql_num_rows(r.get()) : 0; }
inline MYSQL_ROW db_fetch_row(const DbResult& r) { return r ? mysql_fetch_row(r.get()) : nullptr; }
inline void db_free_result(DbResult& r) { r.reset(); }

// A column as text; SQL NULL counts as "".
inline const char* col(MYSQL_ROW row, int i) { return row[i] != nullptr ? row[i] : ""; }
// A column as an integer held at the 32-bit limits; SQL NULL and
// non-numbers count as 0.
int col_int(MYSQL_ROW row, int i);

}  // namespace zovezeri
