/*
 * Gives each test its own MariaDB database. The constructor makes a unique name, connects without
 * a database, drops and recreates it, loads the schema through the mariadb client, and then
 * selects it on the single connection that all queries use. exec and rows report SQL errors as
 * non-fatal test failures and return, so the test goes on. scalar, count, wait_zero and the tag
 * checks are built on rows, and the destructor drops the database.
 */
#include "support/test_db.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace zovezeri::testing {
namespace {

const char* env_or(const char* name, const char* fallback) {
  const char* v = getenv(name);
  // An unset variable and an empty one both give the fallback.
  return v != nullptr && *v != '\0' ? v : fallback;
}

MYSQL* connect(const char* db) {
  MYSQL* c = mysql_init(nullptr);
  mysql_options(c, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  my_bool reconnect = 1;  // a test may restart the database under it
  mysql_options(c, MYSQL_OPT_RECONNECT, &reconnect);
  // The socket is read from the environment at every connect (the client
  // library reads MYSQL_UNIX_PORT only once per process), so a test may
  // point it at a database of its own.
  if (mysql_real_connect(c, "localhost", TestDb::user().c_str(), TestDb::password().c_str(), db, 0,
                         getenv("MYSQL_UNIX_PORT"), 0) == nullptr) {
    std::string err = mysql_error(c);
    mysql_close(c);
    throw std::runtime_error("cannot reach the test MariaDB (is MYSQL_UNIX_PORT set? run "
                             "scripts/test): " + err);
  }
  return c;
}

}  // namespace

std::string TestDb::user() { return env_or("ZOVEZERI_DB_USER", "mivo"); }
std::string TestDb::password() { return env_or("ZOVEZERI_DB_PASSWORD", "dudu"); }

TestDb::TestDb(const std::string& tag) {
  static int made = 0;  // several databases may live in one process at once
  // The pid keeps parallel test processes apart, and `made` keeps databases within one process
  // apart: tag "smpp" in process 4242 gives zt_smpp_4242_1, then zt_smpp_4242_2.
  name_ = "zt_" + tag + "_" + std::to_string(getpid()) + "_" + std::to_string(++made);
  // Connects with no default database, because this one does not exist yet.
  conn_ = connect(nullptr);
  // Dropping first removes a leftover database of the same name.
  exec("DROP DATABASE IF EXISTS `" + name_ + "`");
  exec("CREATE DATABASE `" + name_ + "` CHARACTER SET utf8mb4");
  load_schema();
  if (mysql_select_db(conn_, name_.c_str()) != 0) throw std::runtime_error(mysql_error(conn_));
}

void TestDb::load_schema() {
  // --no-defaults keeps option files out of the client's settings.
  std::string cmd = "mariadb --no-defaults -u'" + user() + "' -p'" + password() + "' " + name_ +
                    " < " + ZOVEZERI_SOURCE_DIR + "/db/schema.sql";
  // With a socket in the environment, the client is pointed at it too; otherwise it uses its
  // default connection.
  if (const char* sock = getenv("MYSQL_UNIX_PORT")) {
    cmd = "mariadb --no-defaults --socket='" + std::string(sock) + "' -u'" + user() + "' -p'" +
          password() + "' " + name_ + " < " + ZOVEZERI_SOURCE_DIR + "/db/schema.sql";
  }
  // A non-zero status means either the shell or the client failed.
  if (system(cmd.c_str()) != 0) throw std::runtime_error("loading db/schema.sql failed");
}

TestDb::~TestDb() {
  // Errors are ignored here, since a destructor cannot fail the test.
  mysql_query(conn_, ("DROP DATABASE IF EXISTS `" + name_ + "`").c_str());
  mysql_close(conn_);
}

void TestDb::exec(const std::string& sql) {
  if (mysql_real_query(conn_, sql.data(), sql.size()) != 0) {
    ADD_FAILURE() << "SQL failed: " << sql << ": " << mysql_error(conn_);
    return;
  }
  // A result the statement returns is fetched and freed, so the connection is ready for the next
  // query.
  if (MYSQL_RES* r = mysql_store_result(conn_)) mysql_free_result(r);
}

std::vector<Row> TestDb::rows(const std::string& sql) {
  std::vector<Row> out;
  if (mysql_real_query(conn_, sql.data(), sql.size()) != 0) {
    ADD_FAILURE() << "SQL failed: " << sql << ": " << mysql_error(conn_);
    return out;
  }
  MYSQL_RES* r = mysql_store_result(conn_);
  // Null for a statement without a result set, which gives no rows.
  if (r == nullptr) return out;
  unsigned n = mysql_num_fields(r);
  while (MYSQL_ROW row = mysql_fetch_row(r)) {
    unsigned long* lens = mysql_fetch_lengths(r);
    Row cells;
    for (unsigned i = 0; i < n; ++i) {
      // SQL NULL becomes nullopt; the lengths keep values that contain zero bytes whole.
      if (row[i] == nullptr) {
        cells.emplace_back(std::nullopt);
      } else {
        cells.emplace_back(std::string(row[i], lens[i]));
      }
    }
    out.push_back(std::move(cells));
  }
  mysql_free_result(r);
  return out;
}

std::string TestDb::scalar(const std::string& sql) {
  auto r = rows(sql);
  if (r.empty() || r[0].empty() || !r[0][0]) return "";
  return *r[0][0];
}

long TestDb::count(const std::string& table, const std::string& where) {
  // A failed query gives an empty scalar, and std::stol throws on it.
  return std::stol(scalar("select count(*) from `" + table + "` where " + where));
}

void TestDb::reset() {
  for (const char* t : {"mivo", "prov", "message", "sends", "receive", "receiver", "recvgroup",
                        "USSD", "record", "auto_ussd", "recharge_card", "system", "auto"}) {
    exec(std::string("TRUNCATE TABLE `") + t + "`");
  }
}

std::string TestDb::esc(const std::string& s) {
  // The escaped text needs at most 2n+1 bytes, and it is cut to the length the library reports.
  std::string out(2 * s.size() + 1, '\0');
  unsigned long n = mysql_real_escape_string(conn_, out.data(), s.data(), s.size());
  out.resize(n);
  return out;
}

bool TestDb::wait_zero(const std::string& sql, int limit_seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit_seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    // Polls every 250 ms, and checks once more after the deadline.
    if (scalar(sql) == "0") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return scalar(sql) == "0";
}

TestDb::StoredCheck TestDb::check_stored(const std::vector<std::string>& acked) {
  std::map<std::string, int> stored = stored_tags();
  StoredCheck out;
  for (const std::string& tag : acked) {
    // operator[] gives 0 for a tag never stored: stored {a:2} against acked {a, b} gives missing
    // {b} and 1 duplicate.
    const int n = stored[tag];
    if (n == 0) out.missing.push_back(tag);
    out.duplicates += n > 1 ? n - 1 : 0;
  }
  return out;
}

std::map<std::string, int> TestDb::stored_tags() {
  std::map<std::string, int> n;
  // Rows whose text is NULL count under the empty tag.
  for (const Row& r : rows("select substring_index(msg,' ',1) from receive")) ++n[r[0].value_or("")];
  return n;
}

}  // namespace zovezeri::testing
