// The database layer against a real MariaDB: exact round trips of hostile
// texts, escaping, results of failed statements, and the connection coming
// back (still speaking utf8mb4) after the server dropped it.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstring>

#include "base/clock.h"
#include "store/db.h"
#include "support/fake_clock.h"
#include "support/test_db.h"

namespace zovezeri::testing {
namespace {

class DbTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tdb_ = new TestDb("db");
    cfg_.dbname = tdb_->name();
    cfg_.user = TestDb::user();
    cfg_.password = TestDb::password();
    db_ = new Db(cfg_, clock_);
    db_->db_init();
  }
  static void TearDownTestSuite() {
    delete db_;
    delete tdb_;
  }
  static TestDb* tdb_;
  static Config cfg_;
  static FakeClock clock_;
  static Db* db_;
};
TestDb* DbTest::tdb_ = nullptr;
Config DbTest::cfg_;
FakeClock DbTest::clock_;
Db* DbTest::db_ = nullptr;

TEST_F(DbTest, HostileTextsRoundTripExactly) {
  const std::string texts[] = {
      "it's",
      "back\\slash and \\' and \\",
      "'; drop table receive; --",
      std::string("nul\0byte", 8),
      "line\nbreak\r\n\x1a",
      "emoji \xF0\x9F\x98\x80 and \xE4\xB8\xAD\xE6\x96\x87",
  };
  for (const std::string& t : texts) {
    tdb_->exec("delete from receive");
    ASSERT_EQ(db_->db_query("insert into receive (msg,srcnum) values ('%s','%s')", db_->esc(t).c_str(),
                            db_->esc(t.substr(0, 20)).c_str()),
              0);
    auto rows = tdb_->rows("select msg from receive");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(*rows[0][0], t);
    // Read back through the layer as well.
    DbResult r = db_->db_query_store_result("select msg from receive where msg='%s'", db_->esc(t).c_str());
    EXPECT_EQ(db_num_rows(r), 1u);
  }
  EXPECT_EQ(tdb_->count("receive"), 1);  // the drop table text changed nothing
}

TEST_F(DbTest, EscapeAppendsToTheDestination) {
  char dst[64] = "ab'";
  db_->db_escape_string(dst, "c'd");
  EXPECT_STREQ(dst, "ab'c\\'d");
}

// Before the connection exists the escaping is the same, and nothing
// reaches the client library.
TEST_F(DbTest, EscapingWithoutAConnectionIsTheConnectionsEscaping) {
  Config none;
  Db unconnected(none, clock_);
  ASSERT_FALSE(unconnected.connected());
  const std::string texts[] = {
      "it's \\ \"q\"", std::string("nul\0byte\n\r\x1a", 11), "\xF0\x9F\x98\x80 \xE4\xB8\xAD'",
      std::string(3000, '\''), "\xff\xfe broken '",
  };
  for (const std::string& t : texts) EXPECT_EQ(unconnected.esc(t), db_->esc(t)) << t;
  char dst[16] = "x";
  unconnected.db_escape_string(dst, "a'b");
  EXPECT_STREQ(dst, "xa\\'b");
  EXPECT_EQ(unconnected.db_query("delete from receive"), -1);
}

// Rows from a statement run without asking for them are dropped; the next
// statement still runs.
TEST_F(DbTest, RowsNobodyAskedForDoNotBlockTheNextStatement) {
  EXPECT_EQ(db_->db_query("select 1 union select 2"), 0);
  DbResult r = db_->db_query_store_result("select 3");
  MYSQL_ROW row = db_fetch_row(r);
  ASSERT_NE(row, nullptr);
  EXPECT_STREQ(row[0], "3");
}

TEST_F(DbTest, FailedStatementsGiveNoRows) {
  EXPECT_EQ(db_->db_query("update no_such_table set x=1"), -1);
  DbResult r = db_->db_query_store_result("select * from no_such_table");
  EXPECT_EQ(r, nullptr);
  EXPECT_EQ(db_num_rows(r), 0u);
  EXPECT_EQ(db_fetch_row(r), nullptr);
  db_free_result(r);

  // The test seam refuses a statement as the database would.
  db_->fail_hook = [](const char* sql) { return strstr(sql, "receive") != nullptr; };
  EXPECT_EQ(db_->db_query("delete from receive"), -1);
  EXPECT_EQ(db_->db_query("delete from record"), 0);
  db_->fail_hook = nullptr;
}

TEST_F(DbTest, ReconnectsAfterTheServerDropsTheConnection) {
  const std::string id = std::to_string(mysql_thread_id(db_->conn()));
  tdb_->exec("KILL " + id);
  // The statement that meets the dropped connection may fail; the library
  // then reconnects by itself.
  if (db_->db_query("delete from receive") != 0) {
    ASSERT_EQ(db_->db_query("delete from receive"), 0);
  }
  // The new connection's socket is close-on-exec too.
  const int flags = fcntl(static_cast<int>(mysql_get_socket(db_->conn())), F_GETFD);
  EXPECT_NE(flags & FD_CLOEXEC, 0);
  const std::string emoji = "\xF0\x9F\x93\xB1 reconnected";
  ASSERT_EQ(db_->db_query("insert into receive (msg) values ('%s')", db_->esc(emoji).c_str()), 0);
  EXPECT_EQ(tdb_->scalar("select msg from receive"), emoji);
}

TEST_F(DbTest, SchemaDefaults) {
  ASSERT_EQ(db_->db_query("insert into record (mivoid,dir,num,`time`) values ('1','2','x', now())"), 0);
  EXPECT_EQ(tdb_->scalar("select expiry from record"), "-1");
  // Reserved words in back-ticks, integers between quotes.
  EXPECT_EQ(db_->db_query("insert into mivo (name,`signal`) values ('L','17')"), 0);
  EXPECT_EQ(db_->db_query("update message set `over`='2' where `over`=1"), 0);
}

// An address book made before the reversed number columns: loading the
// schema again adds them, and what the web interface reads and writes
// (positional inserts, "select *") stays as it was.
TEST_F(DbTest, SchemaMigrationAddsTheReversedNumbersInvisibly) {
  TestDb old("migration");
  old.exec(
      "alter table receiver drop index receiver_tel_rev, drop index receiver_tel1_rev, "
      "drop index receiver_tel2_rev, drop column tel_rev, drop column tel1_rev, "
      "drop column tel2_rev");
  old.exec("insert into receiver values (1,'123','456','789',1,2,3,'a','b','c')");
  old.load_schema();
  old.load_schema();  // idempotent
  EXPECT_EQ(old.scalar("select concat(tel_rev,'/',tel1_rev,'/',tel2_rev) from receiver"),
            "321/654/987");
  old.exec("insert into receiver values (2,'12','45','78',1,2,3,'d','e','f')");
  EXPECT_EQ(old.rows("select * from receiver")[0].size(), 10u);
  EXPECT_EQ(old.scalar("select count(*) from information_schema.statistics where table_schema="
                       "database() and table_name='receiver' and index_name like '%_rev'"),
            "3");
}

}  // namespace
}  // namespace zovezeri::testing
