#include "store/db.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

long cost_us(const timeval& a, const timeval& b) {
  long cost = b.tv_usec - a.tv_usec;
  if (cost < 0) cost += 1000000;
  return cost;
}

}  // namespace

int col_int(MYSQL_ROW row, int i) { return row[i] != nullptr ? atoi(row[i]) : 0; }

Db::Db(const Config& cfg, Clock& clock) : cfg_(cfg), clock_(clock), buf_(new char[kStatementBytes]) {}

Db::~Db() {
  if (conn_ != nullptr) mysql_close(conn_);
}

int Db::db_init() {
  for (;;) {
    DLOG_STEP(kModule);
    conn_ = mysql_init(nullptr);
    my_bool reconnect = 1;
    if (mysql_options(conn_, MYSQL_OPT_RECONNECT, &reconnect) != 0) {
      DLOG(kModule, "Error %u: %s", mysql_errno(conn_), mysql_error(conn_));
    }
    mysql_options(conn_, MYSQL_SET_CHARSET_NAME, kCharset);
    mysql_options(conn_, MYSQL_INIT_COMMAND, kInitCommand);
    DLOG_STEP(kModule);
    if (mysql_real_connect(conn_, cfg_.mysqlhost.c_str(), cfg_.user.c_str(), cfg_.password.c_str(),
                           cfg_.dbname.c_str(), 0, nullptr, 0) != nullptr) {
      break;
    }
    DLOG(kModule, "Error connecting to database:%s", mysql_error(conn_));
    mysql_close(conn_);
    conn_ = nullptr;
    clock_.sleep_seconds(5);
  }
  DLOG_STEP(kModule);
  const char* names = "SET NAMES 'utf8mb4'";
  if (mysql_query(conn_, names) != 0) {
    DLOG(kModule, "set code error:%s[%s]", names, mysql_error(conn_));
  }
  DLOG_STEP(kModule);
  return 0;
}

int Db::run(const char* sql, size_t len, bool store, DbResult* out) {
  const timeval before = clock_.now_tv();
  bool failed = (fail_hook && fail_hook(sql)) || conn_ == nullptr ||
                mysql_real_query(conn_, sql, len) != 0;
  MYSQL_RES* res = nullptr;
  if (!failed && store) {
    res = mysql_store_result(conn_);
    if (res == nullptr && mysql_field_count(conn_) != 0) failed = true;
  }
  if (failed) {
    DLOG(kModule, "mysql error [%s] %s", sql,
         conn_ != nullptr && mysql_errno(conn_) != 0 ? mysql_error(conn_) : "statement refused");
    return -1;
  }
  const long cost = cost_us(before, clock_.now_tv());
  if (cost > 10000) DLOG(kModule, "large query:%ld", cost);
  DLOG(kModule, "cost: %ldus, ok:[%s]", cost, sql);
  if (out != nullptr) out->reset(res);
  return 0;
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

void Db::db_escape_string(char* dst, std::string_view src) {
  size_t used = strlen(dst);
  if (conn_ != nullptr) {
    mysql_real_escape_string(conn_, dst + used, src.data(), src.size());
  } else {
    mysql_escape_string(dst + used, src.data(), src.size());
  }
}

std::string Db::esc(std::string_view src) {
  std::string out(2 * src.size() + 1, '\0');
  out[0] = '\0';
  db_escape_string(out.data(), src);
  out.resize(strlen(out.c_str()));
  return out;
}

}  // namespace zovezeri
