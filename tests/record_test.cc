// The call-record and radio-status family over a real socket: a call and
// its expiry, the status columns, HANGUP without authentication, the
// DISABLE answer while status reports are off, and a call record that could
// not be stored.
#include <gtest/gtest.h>

#include <cstring>

#include "inbound_fixture.h"

namespace zovezeri::testing {
namespace {

class RecordTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    world_ = new InboundWorld("record");
    world_->h->db.exec(
        "insert into mivo (id,name,password) values (1,'L1','p1'),(2,'L2','p2'),(3,'L3','p3')");
    world_->h->db.exec("insert into `system` (disable_status) values (0)");
    world_->h->start();
  }
  static void TearDownTestSuite() { delete world_; }
  static TestDb& db() { return world_->h->db; }
  static std::string line(const char* column, int id) {
    return db().scalar(std::string("select ") + column + " from mivo where id=" +
                       std::to_string(id));
  }
  static InboundWorld* world_;
};
InboundWorld* RecordTest::world_ = nullptr;

TEST_F(RecordTest, ExpiryFillsOnlyTheLatestCallOnce) {
  // Before any call: nothing to fill.
  EXPECT_EQ(world_->send("EXPIRY:1;id:L1;password:p1;exp:5"), "EXPIRY 1 OK");

  EXPECT_EQ(world_->send("RECORD:2;id:L1;password:p1;dir:1;num:+8613912345678"), "RECORD 2 OK");
  EXPECT_EQ(world_->send("RECORD:3;id:L1;password:p1;dir:0;num:555"), "RECORD 3 OK");
  auto calls = db().rows("select id,mivoid,dir,num,expiry from record order by id");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(*calls[0][3], "+8613912345678");
  EXPECT_EQ(*calls[1][2], "0");
  EXPECT_EQ(line("last_call_record_id", 1), *calls[1][0]);

  EXPECT_EQ(world_->send("EXPIRY:4;id:L1;password:p1;exp:60"), "EXPIRY 4 OK");
  EXPECT_EQ(world_->send("EXPIRY:5;id:L1;password:p1;exp:90"), "EXPIRY 5 OK");
  calls = db().rows("select expiry from record order by id");
  EXPECT_EQ(*calls[0][0], "-1");
  EXPECT_EQ(*calls[1][0], "60");
}

TEST_F(RecordTest, StatusColumnsAndReplies) {
  struct Case {
    std::string in, reply;
    const char* column;  // nullptr: no column to look at
    std::string value;
  } cases[] = {
      {"CELLINFO:10;id:L2;password:p2;cell:LAC:12A4,CI:0B21", "CELLINFO 10 OK", "CELLINFO",
       "LAC:12A4,CI:0B21"},
      {"CGATT:11;id:L2;password:p2;cgatt:1", "CGATT 11 OK", "CGATT", "1"},
      {"BCCH:12;id:L2;password:p2;bcch:12;34:5 rest", "BCCH 12 OK", "BCCH", "12;34:5"},
      {"CELLINFO:13;id:L2;password:p2;cell:x'y\\z", "CELLINFO 13 OK", "CELLINFO", "x'y\\z"},
      {"CGATT:14;id:L2;password:p2;cgatt:" + std::string(80, 'g'), "CGATT 14 OK", "CGATT",
       std::string(64, 'g')},
      {"BCCH:15;id:L2;password:x;bcch:9", "BCCH 15 ERROR not find this id:L2, or password error",
       "BCCH", "12;34:5"},
      {"RECORD:16;id:L2;password:x;dir:1;num:5",
       "RECORD 16 ERROR not find this id:L2, or password error", nullptr, ""},
      // HANGUP is not authenticated; the reply echoes the keyword as sent.
      {"HANGUP:17;id:L2;password:x", "HANGUP 17 OK", nullptr, ""},
      {"HANGUX:18;", "HANGUX 18 OK", nullptr, ""},
      // A keyword beyond its 63 characters is cut, and nothing after it read.
      {"RECORD" + std::string(70, 'X') + ":19;id:L2;password:p2;dir:1;num:5",
       "RECORD" + std::string(57, 'X') + " 0 ERROR not find this id:, or password error", nullptr,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in.substr(0, 60));
    EXPECT_EQ(world_->send(c.in), c.reply);
    if (c.column != nullptr) {
      EXPECT_EQ(line(c.column, 2), c.value);
    }
  }
  EXPECT_EQ(db().count("record", "mivoid=2"), 0);
}

TEST_F(RecordTest, DisabledLinesAreToldSoAndNothingIsStored) {
  db().exec("update `system` set disable_status=1");
  world_->send("SYSTEM_SAVE");
  EXPECT_EQ(world_->send("RECORD:20;id:L3;password:p3;dir:1;num:5"), "RECORD 20 DISABLE");
  EXPECT_EQ(world_->send("CELLINFO:21;id:L3;password:p3;cell:A"), "CELLINFO 21 DISABLE");
  EXPECT_EQ(world_->send("HANGUP:22;id:L3;password:p3"), "HANGUP 22 OK");
  db().exec("update `system` set disable_status=0");
  world_->send("SYSTEM_SAVE");

  EXPECT_EQ(db().count("record", "mivoid=3"), 0);
  EXPECT_EQ(line("CELLINFO", 3), "");
  // The refused numbers never entered the ring.
  EXPECT_EQ(world_->send("RECEIVE:20;id:L3;password:p3;srcnum:1;msg:m"), "RECEIVE 20 OK");
  EXPECT_EQ(db().count("receive", "mivoid=3"), 1);
}

TEST_F(RecordTest, FailedCallRecordIsNotAcknowledgedAndTheResendIsStored) {
  const std::string call = "RECORD:30;id:L3;password:p3;dir:1;num:777";
  world_->w().db.fail_hook = [](const char* sql) {
    return strncmp(sql, "insert into record", 18) == 0;
  };
  EXPECT_EQ(world_->send(call), "-");
  world_->w().db.fail_hook = nullptr;
  EXPECT_EQ(db().count("record", "num='777'"), 0);
  // Its number left the ring again: a RECEIVE with it is new.
  EXPECT_EQ(world_->send("RECEIVE:30;id:L3;password:p3;srcnum:1;msg:n30"), "RECEIVE 30 OK");
  EXPECT_EQ(db().count("receive", "msg='n30'"), 1);

  EXPECT_EQ(world_->send(call), "RECORD 30 OK");
  EXPECT_EQ(db().count("record", "num='777'"), 1);
}

}  // namespace
}  // namespace zovezeri::testing
