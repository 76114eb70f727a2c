// Automatic send: which loads of the `auto` settings schedule a new type 7
// message, when it is due, and what its texts become.
#include <gtest/gtest.h>

#include "support/worker_harness.h"

namespace zovezeri::testing {
namespace {

class AutoSendTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    h_ = new WorkerHarness("auto_send");
    h_->db.exec(
        "insert into auto (auto_send,auto_send_num,auto_send_msg,auto_send_timeout) "
        "values (1,'13800000001','hello',30)");
    h_->db.exec(
        "insert into message (type,msg,crontime,`over`) values "
        "(7,'pending',1,0),(7,'sent',1,2),(1,'other job',1,0)");
    h_->start();
  }
  static void TearDownTestSuite() { delete h_; }

  // The pending auto-send messages: "crontime-now|msg|tel" each.
  static std::vector<std::string> pending() {
    std::vector<std::string> out;
    for (const Row& r : h_->db.rows("select crontime,msg,tel from message where type=7 and "
                                    "`over`=0 order by id")) {
      out.push_back(std::to_string(std::stol(*r[0]) - h_->clock.now()) + "|" + *r[1] + "|" +
                    *r[2]);
    }
    return out;
  }

  static WorkerHarness* h_;
};
WorkerHarness* AutoSendTest::h_ = nullptr;

TEST_F(AutoSendTest, StartUpSchedulesOneMessageAFullIntervalAhead) {
  EXPECT_EQ(pending(), std::vector<std::string>{"1800|hello|13800000001"});
  EXPECT_EQ(h_->db.count("message", "type=7 and `over`=2"), 1) << "sent ones stay";
  EXPECT_EQ(h_->db.count("message", "type=1"), 1) << "other jobs stay";
}

// Each reload drops the pending message (here a stand-in the scheduler
// would have left); a new one only when auto send was switched or the
// interval became shorter.
TEST_F(AutoSendTest, ReloadReschedulesOnlyOnSwitchOrShorterInterval) {
  struct Step {
    const char* change;
    std::vector<std::string> expect;
  } steps[] = {
      {"auto_send_timeout=10", {"600|hello|13800000001"}},
      {"auto_send_msg='changed'", {}},
      {"auto_send_timeout=20", {}},
      {"auto_send_timeout=20", {}},
      {"auto_send_timeout=5, auto_send_num='139'", {"300|changed|139"}},
      {"auto_send=0", {}},
      {"auto_send_timeout=1", {}},  // shorter, but off
      {"auto_send=1", {"60|changed|139"}},
  };
  for (const Step& s : steps) {
    h_->clock.advance(100);
    h_->db.exec("insert into message (type,msg,crontime,`over`) values (7,'stale',1,0)");
    h_->db.exec(std::string("update auto set ") + s.change);
    ASSERT_EQ(h_->roundtrip("AUTO_SEND"), "OK");
    EXPECT_EQ(pending(), s.expect) << s.change;
  }
}

TEST_F(AutoSendTest, TextsCutToTheirFieldsAndStoredAsTheyStand) {
  // 2 + 508 bytes, then a 4-byte character across the 511-byte limit.
  const std::string head = "'\\" + std::string(508, 'a');
  h_->db.exec("update auto set auto_send=0");
  ASSERT_EQ(h_->roundtrip("AUTO_SEND"), "OK");
  h_->db.exec("update auto set auto_send=1, auto_send_timeout=1, auto_send_msg='" +
              h_->db.esc(head + "\xF0\x9F\x98\x80 tail") + "', auto_send_num='" +
              std::string(40, '7') + "', reply_msg=repeat('r',600), all_send_num='a''b\\\\c'");
  ASSERT_EQ(h_->roundtrip("AUTO_SEND"), "OK");
  // The number list is held whole, never cut.
  EXPECT_EQ(pending(), std::vector<std::string>{"60|" + head + "|" + std::string(40, '7')});
  const auto_send_t& a = *h_->worker->auto_send;
  EXPECT_EQ(std::string(a.reply_msg), std::string(511, 'r'));
  EXPECT_EQ(a.all_send_num, "a'b\\c");
}

TEST_F(AutoSendTest, NoSettingsRowStillDropsThePendingMessage) {
  h_->db.exec("update auto set auto_send_timeout=2, auto_send_msg='kept'");
  ASSERT_EQ(h_->roundtrip("AUTO_SEND"), "OK");
  h_->db.exec("insert into message (type,msg,crontime,`over`) values (7,'stale',1,0)");
  h_->db.exec("delete from auto");
  ASSERT_EQ(h_->roundtrip("AUTO_SEND"), "OK");
  EXPECT_EQ(pending(), std::vector<std::string>{});
  ASSERT_TRUE(h_->worker->auto_send);
  EXPECT_EQ(std::string(h_->worker->auto_send->auto_send_msg), "kept");
  EXPECT_EQ(h_->worker->auto_send->auto_send_timeout, 120);
}

}  // namespace
}  // namespace zovezeri::testing
