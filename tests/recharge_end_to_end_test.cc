// A low balance end to end: line L1 reports a balance SMS below its plan's
// limit; the warning goes out by mail and SMS, a card is reserved and dialled
// on the line by USSD, the line's confirmation uses the card up and the
// line's balance is asked again.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "recharge_fixture.h"

namespace zovezeri::testing {
namespace {

using Strings = std::vector<std::string>;

class RechargeEndToEndTest : public RechargeTest {};

TEST_F(RechargeEndToEndTest, BalanceSmsBelowTheLimitRechargesTheLine) {
  h->db.exec("insert into recharge_card (id,card,prov_id) values (3,'9876',1),(4,'5555',1)");
  load_plans(
      "insert into auto_ussd (id,next_time,prov_id,type,auto_ussd,bal_sms_r,bal_limit,send_sms,"
      "send_email,recharge_ussd,recharge_ok_r,disable_callout_when_bal) values "
      "(1,2000000000,1,0,'*100#','Balance:','10.5','111','ops@example.com','*123*?#',"
      "'successful',1)");
  const auto reply = h->roundtrip(
      line->report_text("RECEIVE", "srcnum:5000;msg:Balance: 2.75 EUR, valid until 01/02"),
      &line->peer());
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->rfind("RECEIVE ", 0), 0u);
  EXPECT_EQ(h->db.scalar("select bal from mivo where id=1"), "2.75");

  const std::string note =
      "ID:L1, balance of SIM(555) is 2.750000, less than the limit 10.500000.(From SMS Server)";
  EXPECT_EQ(sms_rows(), Strings{"111|1|" + note});
  std::vector<Strings> warnings;
  for (const Strings& m : mails()) {
    if (m[1] == "Low Balance") warnings.push_back(m);
  }
  EXPECT_EQ(warnings, (std::vector<Strings>{{"ops@example.com", "Low Balance", note}}));
  EXPECT_EQ(card_states(), "3:2,4:0");

  // The recharge code goes to the line; calls stop 10 s later (the line
  // acknowledges the command).
  line->auto_ack = true;
  at(now() + 1);
  std::vector<std::string> got = arrived();
  ASSERT_EQ(got.size(), 1u);
  const size_t b1 = got[0].find(' ');
  const std::string send_id = got[0].substr(b1 + 1, got[0].find(' ', b1 + 1) - b1 - 1);
  EXPECT_EQ(got[0], "USSD " + send_id + " p1 *123*9876#");
  at(now() + 10);
  got = arrived();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].rfind("callout_ctl ", 0), 0u);
  EXPECT_NE(got[0].find(" 0"), std::string::npos);
  h->pass();  // the acknowledgement
  EXPECT_EQ(w().background.size(), 0u);

  // The gateway confirms.
  from_line("USSD " + send_id + " Your recharge was successful@@@");
  EXPECT_EQ(card_states(), "3:1,4:0");
  EXPECT_EQ(h->db.scalar("select concat(type,'|',USSD_RETURN,'|',card,'|',recharge_ok) from "
                         "USSD where type=2"),
            "2|Your recharge was successful|9876|1");
  // The balance query follows, paced behind the answered job.
  int32_t t = now();
  EXPECT_EQ(send_times(t, 12, &got), std::vector<int>{11});
  EXPECT_EQ(got.back().substr(got.back().rfind(' ')), " *100#");
  EXPECT_EQ(newest().job_type, J_BAL_AFTER_RECHARGE);
}

}  // namespace
}  // namespace zovezeri::testing
