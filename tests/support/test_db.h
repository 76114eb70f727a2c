// A fresh database on the private MariaDB that the test run started
// (scripts/test exports MYSQL_UNIX_PORT). Each TestDb creates its own
// database, loads db/schema.sql into it with the mariadb client, and drops
// it when destroyed.
#pragma once

#include <mysql.h>

#include <optional>
#include <map>
#include <string>
#include <vector>

namespace zovezeri::testing {

using Row = std::vector<std::optional<std::string>>;

class TestDb {
 public:
  // `tag` names the database (a suffix makes it unique per process).
  explicit TestDb(const std::string& tag);
  ~TestDb();
  TestDb(const TestDb&) = delete;
  TestDb& operator=(const TestDb&) = delete;

  const std::string& name() const { return name_; }
  static std::string user();
  static std::string password();

  // Loads db/schema.sql into the database again (its migrations).
  void load_schema();
  // Runs a statement; fails the test on error.
  void exec(const std::string& sql);
  std::vector<Row> rows(const std::string& sql);
  // The first column of the first row ("" for none or NULL).
  std::string scalar(const std::string& sql);
  long count(const std::string& table, const std::string& where = "1");
  // Polls until `sql` (a count) gives 0; false when `limit_seconds` passed.
  bool wait_zero(const std::string& sql, int limit_seconds);
  // How often each tag (the first word of the text, as fleet_sim writes
  // it) is stored in `receive`.
  std::map<std::string, int> stored_tags();
  // The acknowledged tags against what `receive` holds: the tags not
  // stored, and the rows stored beyond one per tag.
  struct StoredCheck {
    std::vector<std::string> missing;
    int duplicates = 0;
  };
  StoredCheck check_stored(const std::vector<std::string>& acked);
  // Empties every table.
  void reset();
  // Escapes a text for a literal in exec().
  std::string esc(const std::string& s);

 private:
  MYSQL* conn_ = nullptr;
  std::string name_;
};

}  // namespace zovezeri::testing
