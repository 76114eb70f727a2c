/*
 * Opens a MySQL connection by trying each configured host in turn. query runs a statement and
 * gathers every row into a Table of strings, and escape builds quoted literals. After a failed
 * call, connection_lost tells the caller whether to reconnect through connect_database.
 */
#include "app/sql.h"

#include <errmsg.h>

#include "base/text.h"

namespace zovezeri::app {

MYSQL* connect_database(const Config& cfg, unsigned timeout, std::string* why) {
  const std::vector<DbHost> hosts = parse_db_hosts(cfg.mysqlhost);
  std::string causes;
  // Hosts are tried in the order written and the first that accepts is returned; each failure
  // appends "host: error" to causes, so two dead hosts are both reported.
  for (const DbHost& h : hosts) {
    MYSQL* db = mysql_init(nullptr);
    if (db == nullptr) {
      *why = "out of memory";
      return nullptr;
    }
    mysql_options(db, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    mysql_options(db, MYSQL_OPT_READ_TIMEOUT, &timeout);
    mysql_options(db, MYSQL_OPT_WRITE_TIMEOUT, &timeout);
    mysql_options(db, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    if (mysql_real_connect(db, h.host.c_str(), cfg.user.c_str(), cfg.password.c_str(),
                           cfg.dbname.c_str(), h.port, nullptr, 0) != nullptr) {
      return db;
    }
    causes += (causes.empty() ? "" : "; ") + h.host + ": " + mysql_error(db);
    mysql_close(db);
  }
  *why = "cannot connect to database " + cfg.dbname + " on " + cfg.mysqlhost + ": " + causes;
  return nullptr;
}

bool query(MYSQL* db, std::string_view sql, Table* out, std::string* why) {
  if (mysql_real_query(db, sql.data(), sql.size()) != 0) {
    *why = std::string(mysql_error(db)) + " (in: " + loggable(sql, 200) + ")";
    return false;
  }
  MYSQL_RES* res = mysql_store_result(db);
  // A null result with no fields is a statement without rows (an insert, a commit), which succeeds
  // and adds nothing; with fields it is a failure to fetch them.
  if (res == nullptr) {
    if (mysql_field_count(db) != 0) {
      *why = mysql_error(db);
      return false;
    }
    return true;
  }
  const unsigned n = mysql_num_fields(res);
  while (MYSQL_ROW row = mysql_fetch_row(res)) {
    // The lengths keep values with zero bytes whole; with a null out every row is still read, so
    // the result is drained before it is freed.
    const unsigned long* lengths = mysql_fetch_lengths(res);
    std::vector<std::string> r;
    r.reserve(n);
    for (unsigned i = 0; i < n; ++i)
      r.emplace_back(row[i] != nullptr ? std::string(row[i], lengths[i]) : std::string());
    if (out != nullptr) out->push_back(std::move(r));
  }
  mysql_free_result(res);
  return true;
}

std::string escape(MYSQL* db, std::string_view s) {
  std::string out(s.size() * 2 + 1, '\0');
  out.resize(mysql_real_escape_string(db, out.data(), s.data(), s.size()));
  return out;
}

bool connection_lost(MYSQL* db) {
  const unsigned e = mysql_errno(db);
  return e == CR_SERVER_GONE_ERROR || e == CR_SERVER_LOST || e == CR_CONNECTION_ERROR ||
         e == CR_CONN_HOST_ERROR || e == 1927 /* killed */ || e == 1053 /* shutdown */;
}

}  // namespace zovezeri::app
