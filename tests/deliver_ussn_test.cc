// DELIVER and USSN over a real socket against real `sends` and `USSD`
// tables: which delivery report marks which row, that every report is
// acknowledged, USSD texts stored byte for byte and only once, and a USSD
// insert that fails.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include <cstring>
#include <set>

#include "inbound_fixture.h"

namespace zovezeri::testing {
namespace {

using namespace std::string_literals;

// Fixture whose one InboundWorld is shared by every test here, so rows left in `USSD` by one test
// stay for the next; lines L1 to L3 are added with passwords p1 to p3 before the worker starts
// serving.
class DeliverUssnTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    world_ = new InboundWorld("deliver");
    world_->h->db.exec(
        "insert into mivo (id,name,password) values (1,'L1','p1'),(2,'L2','p2'),(3,'L3','p3')");
    world_->h->start();
  }
  static void TearDownTestSuite() { delete world_; }
  static TestDb& db() { return world_->h->db; }
  static InboundWorld* world_;
};
InboundWorld* DeliverUssnTest::world_ = nullptr;

// Each case fills `sends` afresh and says which ids a DELIVER must mark: the newest row of the
// reporting line with that sms_no and under 8 hours old, only when the password matches and state
// is 0.
TEST_F(DeliverUssnTest, DeliverMarksTheNewestRowOfTheLineWithin8Hours) {
  struct SendRow {
    int id, mivoid, sms_no, hours_ago;
  };
  struct Case {
    const char* name;
    std::vector<SendRow> rows;
    std::string in;
    std::set<std::string> marked;
  } cases[] = {
      {"7 hours ago", {{1, 1, 42, 7}}, "DELIVER:1;id:L1;password:p1;sms_no:42;state:0", {"1"}},
      {"9 hours ago", {{1, 1, 42, 9}}, "DELIVER:2;id:L1;password:p1;sms_no:42;state:0", {}},
      {"same sms_no twice, and on another line",
       {{1, 1, 42, 2}, {2, 1, 42, 1}, {3, 2, 42, 0}},
       "DELIVER:3;id:L1;password:p1;sms_no:42;state:0",
       {"2"}},
      {"wrong password", {{1, 1, 42, 1}}, "DELIVER:4;id:L1;password:x;sms_no:42;state:0", {}},
      {"no state field", {{1, 1, 42, 1}}, "DELIVER:5;id:L1;password:p1;sms_no:42", {}},
      {"not delivered", {{1, 1, 42, 1}}, "DELIVER:6;id:L1;password:p1;sms_no:42;state:2", {}},
      {"other sms_no", {{1, 1, 42, 1}}, "DELIVER:7;id:L1;password:p1;sms_no:43;state:0", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db().exec("delete from sends");
    for (const SendRow& r : c.rows) {
      db().exec("insert into sends (id,mivoid,sms_no,time) values (" + std::to_string(r.id) + "," +
                std::to_string(r.mivoid) + "," + std::to_string(r.sms_no) +
                ",now() - interval " + std::to_string(r.hours_ago) + " hour)");
    }
    // Called before the send with its result unused, so the later loop looks at the script calls
    // of this case alone.
    world_->scripts();
    // "DELIVER:" is 8 bytes, so for "DELIVER:3;id:..." find(';') is 9 and the sequence number is
    // substr(8, 1), "3".
    const std::string seq = c.in.substr(8, c.in.find(';') - 8);
    // Every report gets its OK, even one with a wrong password or nothing to mark.
    EXPECT_EQ(world_->send(c.in), "DELIVER " + seq + " OK");

    std::set<std::string> marked;
    for (const Row& r : db().rows("select id from sends where received=1")) marked.insert(*r[0]);
    EXPECT_EQ(marked, c.marked);
    std::set<std::string> announced;
    // Each marked row is announced by one `send_json.php send <id>` call, so the announced ids
    // must equal the marked ones.
    for (const auto& call : world_->scripts()) {
      ASSERT_EQ(call.size(), 3u);
      EXPECT_EQ(call[0], "send_json.php");
      EXPECT_EQ(call[1], "send");
      announced.insert(call[2]);
    }
    EXPECT_EQ(announced, c.marked);
  }
}

// The cases run in order and depend on each other: the second is a resend of the first and adds no
// row, while the third reuses number 1 with a new text and is stored.
TEST_F(DeliverUssnTest, UssnStoresTheTextAsReceivedOnce) {
  const std::string long_text(1600, 'u');
  struct Case {
    std::string in, reply;
    bool stored;
    std::string text;
  } cases[] = {
      {"USSN:1;id:L1;password:p1;msg:Balance: 5.00; it's \\' \\ \0 \xF0\x9F\x98\x80"s,
       "USSN 1 OK", true, "Balance: 5.00; it's \\' \\ \0 \xF0\x9F\x98\x80"s},
      {"USSN:1;id:L1;password:p1;msg:Balance: 5.00; it's \\' \\ \0 \xF0\x9F\x98\x80"s, "USSN 1 OK",
       false, ""},  // the resend
      // The same number with another text: the line's numbering started again.
      {"USSN:1;id:L1;password:p1;msg:again", "USSN 1 OK", true, "again"},
      {"USSN:2;id:L1;password:p1;msg:" + long_text, "USSN 2 OK", true, long_text.substr(0, 1500)},
      {"USSN:3;id:L1;password:p1", "USSN 3 OK", true, ""},
      // Cut at 1500 bytes between characters: a Chinese character across
      // the bound is left out whole.
      {"USSN:6;id:L1;password:p1;msg:" + std::string(1499, 'b') + "\xE4\xB8\xAD", "USSN 6 OK",
       true, std::string(1499, 'b')},
      // Bytes that are no UTF-8 are stored as the database takes them.
      {"USSN:7;id:L1;password:p1;msg:bad \xff\xfe end", "USSN 7 OK", true, "bad ?? end"},
      {"USSN:4;id:L1;password:P1;msg:no", "USSN 4 ERROR not find this id:L1, or password error",
       false, ""},
      {"USSN:5;id:L9;password:p1;msg:no", "USSN 5 ERROR not find this id:L9, or password error",
       false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in.substr(0, 60));
    // Counted before each case because earlier rows stay; a stored case adds exactly one.
    const long before = db().count("USSD");
    EXPECT_EQ(world_->send(c.in), c.reply);
    ASSERT_EQ(db().count("USSD"), before + (c.stored ? 1 : 0));
    if (!c.stored) continue;
    // The highest id is the row this case just added.
    auto rows = db().rows("select TERMID,USSD_RETURN from USSD order by id desc limit 1");
    EXPECT_EQ(*rows[0][0], "L1");
    EXPECT_EQ(*rows[0][1], c.text);
  }
  // The log names the text that is no UTF-8, once.
  std::ifstream in(world_->dir() + "/dopost.log");
  const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string note = "USSN 7 of line L1: text is not UTF-8";
  ASSERT_NE(log.find(note), std::string::npos);
  // Searching again past the first match proves the note is written only once.
  EXPECT_EQ(log.find(note, log.find(note) + 1), std::string::npos);
  // Case 6 was cut between characters, not for bad bytes, so it brings no note.
  EXPECT_EQ(log.find("USSN 6 of line"), std::string::npos);
}

TEST_F(DeliverUssnTest, FailedUssnInsertIsNotAcknowledgedAndTheResendIsStored) {
  const std::string ussn = "USSN:77;id:L2;password:p2;msg:keep me";
  // 16 is the length of "insert into USSD", so only that insert is refused.
  world_->w().db.fail_hook = [](const char* sql) {
    return strncmp(sql, "insert into USSD", 16) == 0;
  };
  // A refused insert is not acknowledged; the harness reports that as "-".
  EXPECT_EQ(world_->send(ussn), "-");
  world_->w().db.fail_hook = nullptr;
  // Only this test uses line L2, so any L2 row would come from the refused insert.
  EXPECT_EQ(db().count("USSD", "TERMID='L2'"), 0);
  // The same number 77 is stored on the resend: the failed attempt did not count it as already
  // seen.
  EXPECT_EQ(world_->send(ussn), "USSN 77 OK");
  EXPECT_EQ(db().count("USSD", "TERMID='L2'"), 1);
}

}  // namespace
}  // namespace zovezeri::testing
