// Recharge by SMS: the card's code queued as a `message` row through the low
// line, confirmed by the send paths' result (sent: card used, balance asked
// again, remaining time reset; failed: card free) or timed out 120 s after
// the scheduler handed it to the line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "recharge_fixture.h"
#include "ussd/sms_recharge.h"

namespace zovezeri::testing {
namespace {

using Strings = std::vector<std::string>;

// Plan 1: a USSD balance below 5 recharges by "TOPUP <card>" to 50'50; the
// balance itself is asked by the SMS "BAL" to 100, 30 s after a recharge.
class SmsRechargeTest : public RechargeTest {
 protected:
  void SetUp() override {
    RechargeTest::SetUp();
    h->db.exec("insert into recharge_card (id,card,prov_id) values (3,'98''76',1),(4,'1111',1)");
    load_plans(
        "insert into auto_ussd (id,next_time,prov_id,type,auto_sms_num,auto_sms_msg,bal_delay,"
        "bal_ussd_r,bal_limit,recharge_type,recharge_sms_msg,recharge_sms_num,"
        "auto_reset_remain_enable) values "
        "(1,2000000000,1,1,'100','BAL',30,'Bal:','5',2,'TOPUP ?','50''50',1)");
  }
  SmsRecharges& rs() { return w().sms_recharges; }
  // The pending records: "card_id:line_id:started_at-t0".
  Strings pending() {
    Strings out;
    for (const recharge_sms& r : rs().auto_recharge_sms_head) {
      out.push_back(std::to_string(r.card_id) + ":" + std::to_string(r.line_id) + ":" +
                    std::to_string(r.started_at == 0 ? -1 : r.started_at - t0));
    }
    return out;
  }
  int recharge_message() {
    return atoi(h->db.scalar("select id from message where card_id<>0 order by id desc limit 1")
                    .c_str());
  }
};

TEST_F(SmsRechargeTest, SentRechargeUsesTheCardAndAsksTheBalanceAgain) {
  ussn("Bal: 1");
  auto rows = h->db.rows("select type,msg,crontime,tel,mivoid,prov,card_id,card from message");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (Row{"4", "TOPUP 98'76", std::to_string(now()), "50'50", "1", "1", "3",
                          "98'76"}));
  EXPECT_EQ(card_states(), "3:2,4:0");
  EXPECT_EQ(pending(), Strings{"3:1:-1"});
  EXPECT_EQ(jobs(), 0u);

  at(t0 + 5);
  rs().recharge_sms_start(w(), "3");
  EXPECT_EQ(pending(), Strings{"3:1:5"});
  rs().sms_recharge_return_check(w(), recharge_message(), 1);
  EXPECT_EQ(card_states(), "3:1,4:0");
  EXPECT_EQ(pending(), Strings{});
  // The balance SMS, due after the plan's delay, its answer marked as the
  // one after a recharge; the remaining time reset.
  EXPECT_EQ(sms_rows(), Strings{"100|1|BAL"});
  EXPECT_EQ(h->db.scalar("select crontime from message where card_id=0"),
            std::to_string(t0 + 35));
  EXPECT_TRUE(w().registry.find_by_id(1)->bal_sms_pending);
  EXPECT_EQ(cmds(), Strings{"reset_remain_time"});
  // No USSD row: the confirmation is the send report.
  EXPECT_EQ(h->db.count("USSD", "type<>0"), 0);
}

TEST_F(SmsRechargeTest, FailedRechargeFreesTheCardAndTriesNoOther) {
  ussn("Bal: 1");
  rs().recharge_sms_start(w(), "3");
  rs().sms_recharge_return_check(w(), recharge_message(), 0);
  EXPECT_EQ(card_states(), "3:0,4:0");
  EXPECT_EQ(pending(), Strings{});
  EXPECT_EQ(h->db.count("message"), 1);
  EXPECT_EQ(cmds(), Strings{});
  // A result after the record went still marks the card.
  rs().sms_recharge_return_check(w(), recharge_message(), 1);
  EXPECT_EQ(card_states(), "3:1,4:0");
}

TEST_F(SmsRechargeTest, StartedRechargeWithoutResultTimesOutAfter120Seconds) {
  ussn("Bal: 1");
  ussn("Bal: 1");  // while the first recharge SMS waits: no second card
  EXPECT_EQ(pending(), Strings{"3:1:-1"});
  EXPECT_EQ(card_states(), "3:2,4:0");
  const int32_t t = t0 + 10;
  at(t);
  rs().recharge_sms_start(w(), " 3");
  at(t + 120);
  EXPECT_EQ(card_states(), "3:2,4:0");
  at(t + 121);
  EXPECT_EQ(card_states(), "3:0,4:0");
  EXPECT_EQ(pending(), Strings{});
  // Its row, still queued, is closed: it never goes out with a free card.
  EXPECT_EQ(h->db.scalar("select `over` from message where card_id=3"), "2");
}

// A recharge SMS that no line was ever handed: while its row waits in the
// queue the card stays reserved; once the row is closed or deleted without
// a send, the card is free again at the next look (every 120 s).
TEST_F(SmsRechargeTest, ARechargeSmsNeverHandedToALineFreesItsCard) {
  struct Case {
    const char* what;
    const char* sql;  // what became of the row
    const char* card_after;
  } cases[] = {
      {"still queued", "", "3:2,4:0"},
      {"closed", "update message set `over`=2 where card_id<>0", "3:0,4:0"},
      {"deleted", "delete from message where card_id<>0", "3:0,4:0"},
  };
  int32_t t = t0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    rs().auto_recharge_sms_head.clear();
    h->db.exec("update recharge_card set used=0, use_time=NULL");
    h->db.exec("delete from message");
    at(t);
    ussn("Bal: 1");
    ASSERT_EQ(pending(), Strings{"3:1:-1"});
    if (c.sql[0] != '\0') h->db.exec(c.sql);
    at(t + 120);
    EXPECT_EQ(card_states(), "3:2,4:0");
    at(t + 121);
    EXPECT_EQ(card_states(), c.card_after);
    EXPECT_EQ(pending().size(), c.card_after == std::string("3:2,4:0") ? 1u : 0u);
    t += 1000;
  }
  EXPECT_EQ(log_count("ended without being sent, card 3 freed"), 2);
  // A recharge SMS that cannot be queued holds no card.
  rs().auto_recharge_sms_head.clear();
  h->db.exec("update recharge_card set used=0");
  h->db.exec("update auto_ussd set recharge_sms_num=''");
  ASSERT_EQ(auto_recharge_init(w()), 0);
  ussn("Bal: 1");
  EXPECT_EQ(pending(), Strings{});
  EXPECT_EQ(card_states(), "3:0,4:0");
}

TEST_F(SmsRechargeTest, MessagesWithoutCardAndDuplicateRecords) {
  h->db.exec("insert into message (id,type,msg,tel,mivoid,prov) values (50,4,'hi','1',1,1)");
  rs().sms_recharge_return_check(w(), 50, 1);
  rs().sms_recharge_return_check(w(), 51, 0);
  EXPECT_EQ(card_states(), "3:0,4:0");
  EXPECT_EQ(h->db.count("message"), 1);
  // Nothing queued without a number, a text or a line.
  rs().add_recharge_sms(w(), "TOPUP 1", "", 1, 1, 4, "1", 0);
  rs().add_recharge_sms(w(), "", "50", 1, 1, 4, "1", 0);
  rs().add_recharge_sms(w(), "TOPUP 1", "50", 0, 1, 4, "1", 0);
  EXPECT_EQ(pending(), Strings{});
  // Two records of one card: each event removes the first only.
  rs().add_recharge_sms(w(), "TOPUP 1", "50", 1, 1, 4, "1", 1);
  rs().add_recharge_sms(w(), "TOPUP 1", "50", 2, 1, 4, "1", 0);
  EXPECT_EQ(pending(), (Strings{"4:2:-1", "4:1:-1"}));
  rs().sms_recharge_return_check(w(), recharge_message(), 0);
  EXPECT_EQ(pending(), Strings{"4:1:-1"});
  rs().del_recharge_sms(4);
  rs().del_recharge_sms(4);
  EXPECT_EQ(pending(), Strings{});
}

}  // namespace
}  // namespace zovezeri::testing
