// The one database connection of the worker.
//
// Every statement of the server goes through db_query (no rows) or
// db_query_store_result (rows); each is timed and traced. The connection
// reconnects by itself after the server drops it; it speaks utf8mb4 so every
// SMS text, emoji included, is stored whole. Texts from datagrams and from
// the database enter statements only through esc().
//
// Lifetime: a Db lives as long as its worker; DbResult owns a stored result
// until it is destroyed (db_free_result is the explicit form).
#pragma once

#include <mysql.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/config.h"

namespace zovezeri {

inline constexpr size_t kStatementBytes = 2048000;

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

  // Connects, retrying every 5 seconds until the database answers.
  int db_init();
  bool connected() const { return conn_ != nullptr; }

  // 0 on success, -1 on failure (traced as "mysql error [...] ...").
  int db_query(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  // The stored rows, or null on failure or when the statement has no rows.
  DbResult db_query_store_result(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

  // Appends the escaped form of `src` (all its bytes, NUL included) to the
  // text at `dst`, which must have room for 2 * len + 1 more bytes.
  void db_escape_string(char* dst, std::string_view src);
  // The escaped form of `src`, ready to stand between single quotes. Safe
  // before the connection exists (the same escaping, without the library).
  std::string esc(std::string_view src);

  // Test seam: when set and it returns true for a statement, the statement
  // fails as if the database had refused it.
  std::function<bool(const char* sql)> fail_hook;

  MYSQL* conn() { return conn_; }

  // For the metrics page: failed statements, and the times the library
  // connected again after the server dropped the connection.
  uint64_t errors = 0;
  uint64_t reconnects = 0;

 private:
  int run(const char* sql, size_t len, bool store, DbResult* out);
  // Escapes `src` to `dst` (room for 2 * size + 1 bytes); the length written.
  size_t escape_into(char* dst, std::string_view src);
  void mark_cloexec();
  // The database cannot be reached or refuses the login: the cause goes to
  // the log at once and then at most once a minute while it lasts; the
  // first success after it says the connection is back.
  void note_down(const char* cause);
  void note_up();

  const Config& cfg_;
  Clock& clock_;
  MYSQL* conn_ = nullptr;
  unsigned long thread_id_ = 0;  // the server's id of the current connection
  std::unique_ptr<char[]> buf_;
  bool down_ = false;
  int32_t down_logged_at_ = 0;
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
