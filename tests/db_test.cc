// The database layer against a real MariaDB: exact round trips of hostile
// texts, escaping, results of failed statements, and the connection coming
// back (still speaking utf8mb4) after the server dropped it; the host list,
// the move to the next host, and statements run again when refused as not
// done.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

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

TEST(DbHostsTest, ParsesTheHostList) {
  using H = std::vector<DbHost>;
  const struct {
    const char* list;
    H hosts;
  } cases[] = {
      {"localhost", H{{"localhost", 0}}},
      {"", H{{"localhost", 0}}},
      {" , ,", H{{"localhost", 0}}},
      {"db1, db2:3307 ,10.0.0.3:13306", H{{"db1", 0}, {"db2", 3307}, {"10.0.0.3", 13306}}},
      {"[::1]:3306,::1,[fe80::2]", H{{"::1", 3306}, {"::1", 0}, {"fe80::2", 0}}},
      // Ports that are not 1-65535 (or no port after the colon) leave the
      // entry out rather than connect somewhere unmeant.
      {"a:0,b:65536,c:x,d:,e:123456,f:65535,:3306,[::1,[::1]x", H{{"f", 65535}}},
      {"a:0", H{{"localhost", 0}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_db_hosts(c.list), c.hosts) << c.list;
}

// A Db on a host list of its own against the test MariaDB: "localhost"
// reaches it through its socket, 127.0.0.1 on ports 1 and 2 refuses.
class DbHostListTest : public DbTest {
 protected:
  std::unique_ptr<Db> open(const std::string& hosts) {
    list_cfg_ = cfg_;
    list_cfg_.mysqlhost = hosts;
    auto db = std::make_unique<Db>(list_cfg_, clock_);
    db->db_init();
    return db;
  }
  // Drops `db`'s connection from the server side.
  void drop(Db& db) { tdb_->exec("KILL " + std::to_string(mysql_thread_id(db.conn()))); }
  Config list_cfg_;
};

TEST_F(DbHostListTest, UsesTheFirstHostThatAnswersAndMovesRoundTheListWhenItIsLost) {
  const int32_t start = clock_.now();
  auto db = open("127.0.0.1:1,localhost,127.0.0.1:2,localhost");
  EXPECT_EQ(db->host_index(), 1u);
  EXPECT_EQ(clock_.now(), start) << "no pause while a host was untried";

  // A read that meets the lost connection runs again on the next host that
  // answers, at once.
  drop(*db);
  DbResult r = db->db_query_store_result("select 7");
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(db_fetch_row(r)[0], "7");
  EXPECT_EQ(db->host_index(), 3u);

  // An update runs again on the next host round the list.
  tdb_->exec("insert into record (mivoid,num) values (1,'before')");
  drop(*db);
  EXPECT_EQ(db->db_query("update record set num='moved' where mivoid=1"), 0);
  EXPECT_EQ(db->host_index(), 1u);
  EXPECT_EQ(tdb_->count("record", "num='moved'"), 1);

  // An insert lost on its way back may have been committed: it fails to its
  // caller rather than add a second row; the connection has moved on.
  db->error_hook = [](const char* sql) -> unsigned { return strncmp(sql, "insert", 6) == 0 ? 2013 : 0; };
  EXPECT_EQ(db->db_query("insert into record (mivoid,num) values (2,'lost')"), -1);
  db->error_hook = nullptr;
  EXPECT_EQ(db->host_index(), 3u);
  EXPECT_EQ(db->db_query("insert into record (mivoid,num) values (2,'stored')"), 0);
  EXPECT_EQ(tdb_->count("record", "mivoid=2"), 1);
  EXPECT_EQ(clock_.now(), start);
  tdb_->exec("delete from record");
}

// A node leaving the cluster (shutting down, dropping its clients, failing a
// commit) sends the statement to the next host; after 1927 and 1180, as
// after a lost reply, an insert may have been committed and is not run again.
TEST_F(DbHostListTest, ErrorsOfANodeLeavingTheClusterMoveToTheNextHost) {
  auto db = open("localhost,localhost");
  const struct {
    unsigned code;
    bool insert_runs_again;
  } cases[] = {{kShuttingDown, true}, {kConnectionKilled, false}, {kCommitFailed, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    tdb_->exec("delete from record");
    for (const char* sql : {"insert into record (mivoid,num) values (3,'x')",
                            "update record set num='y' where mivoid=3"}) {
      int runs = 0;
      db->error_hook = [&](const char* s) -> unsigned {
        return strcmp(s, sql) == 0 && ++runs == 1 ? c.code : 0;
      };
      const size_t before = db->host_index();
      const bool again = sql[0] != 'i' || c.insert_runs_again;
      EXPECT_EQ(db->db_query("%s", sql), again ? 0 : -1) << sql;
      EXPECT_EQ(runs, again ? 2 : 1) << sql;
      EXPECT_NE(db->host_index(), before) << sql;
    }
  }
  db->error_hook = nullptr;
  tdb_->exec("delete from record");
}

// Away from the first host, the connection goes back to it once it answers
// (and, on a cluster, is synced), at the next statement after the check's
// interval; not before.
TEST_F(DbHostListTest, ReturnsToTheFirstHostOnceItIsBack) {
  auto db = open("localhost,localhost");
  int dropped = 0;
  db->error_hook = [&](const char*) -> unsigned { return dropped++ == 0 ? 2006 : 0; };
  ASSERT_EQ(db->db_query("select 1"), 0);
  db->error_hook = nullptr;
  ASSERT_EQ(db->host_index(), 1u);
  clock_.advance(kHomeCheckSeconds - 1);
  ASSERT_EQ(db->db_query("select 1"), 0);
  EXPECT_EQ(db->host_index(), 1u) << "checked too early";
  clock_.advance(1);
  ASSERT_EQ(db->db_query("select 1"), 0);
  EXPECT_EQ(db->host_index(), 0u);
  // The new connection is a full one: the session's character set.
  DbResult r = db->db_query_store_result("select @@character_set_client");
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(db_fetch_row(r)[0], "utf8mb4");
}

// Refused as not done: run again, a few times at most, never inside an open
// transaction; other errors are not run again.
TEST_F(DbHostListTest, StatementsRefusedAsNotDoneRunAgain) {
  auto db = open("localhost,127.0.0.1:1,localhost");
  const struct {
    unsigned code;
    int refusals;
    int result;
    int runs;
  } cases[] = {
      {kDeadlock, 1, 0, 2},
      {kNotSynced, 3, 0, 4},
      {kDeadlock, 10, -1, kStatementAttempts},
      {kNotSynced, 10, -1, kStatementAttempts},
      {1062, 1, -1, 1},  // a duplicate key is a real answer
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.code << " refused " << c.refusals << " times");
    tdb_->exec("delete from receive");
    int runs = 0;
    db->error_hook = [&](const char* sql) -> unsigned {
      if (strstr(sql, "insert into receive") == nullptr) return 0;
      return ++runs <= c.refusals ? c.code : 0;
    };
    const uint64_t errors = db->errors;
    EXPECT_EQ(db->db_query("insert into receive (msg) values ('once')"), c.result);
    EXPECT_EQ(runs, c.runs);
    EXPECT_EQ(tdb_->count("receive"), c.result == 0 ? 1 : 0);
    EXPECT_EQ(db->errors, errors + (c.result == 0 ? 0 : 1));
  }
  // A node that is not synced is left for the next host that answers.
  tdb_->exec("delete from receive");
  int runs = 0;
  db->error_hook = [&](const char* sql) -> unsigned {
    return strstr(sql, "insert into receive") != nullptr && ++runs == 1 ? kNotSynced : 0;
  };
  const size_t before = db->host_index();
  EXPECT_EQ(db->db_query("insert into receive (msg) values ('moved on')"), 0);
  EXPECT_NE(db->host_index(), before);
  EXPECT_EQ(tdb_->count("receive"), 1);

  // Inside an open transaction the whole transaction was rolled back: the
  // statement alone is not run again.
  tdb_->exec("delete from receive");
  runs = 0;
  db->error_hook = [&](const char* sql) -> unsigned {
    return strstr(sql, "insert into receive") != nullptr && ++runs == 1 ? kDeadlock : 0;
  };
  ASSERT_EQ(db->db_query("start transaction"), 0);
  EXPECT_EQ(db->db_query("insert into receive (msg) values ('in a transaction')"), -1);
  EXPECT_EQ(runs, 1);
  ASSERT_EQ(db->db_query("rollback"), 0);
  db->error_hook = nullptr;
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
