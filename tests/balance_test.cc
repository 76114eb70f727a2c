// Balance evaluation: the plans' patterns read against pushed USSD texts and
// received SMS, the plan order with its provider and group rule, the zero
// text, and what a low, zero or good balance leads to (warning SMS rows and
// mail, "disable_sim", a recharge with calls stopped, the secondary USSD).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ussd/balance.h"
#include "recharge_fixture.h"

namespace zovezeri::testing {
namespace {

using Strings = std::vector<std::string>;

TEST(GetBal, ReadsSignDecimalMarkAndThousands) {
  struct Case {
    const char* in;
    float want;
  } cases[] = {
      {"3.20 EUR", 3.2f}, {"  12", 12}, {"-2.5x", -2.5f}, {"+7", 7},
      // A decimal comma or point; thousands separators: a separator followed
      // by exactly three digits, then another separator or the end.
      {"0,80", 0.8f},     {"-5.00", -5},    {"1,234.50", 1234.5f},  {"1.234,50", 1234.5f},
      {"1,234", 1234},    {"1.234.567", 1234567}, {"12,345,678.9", 12345678.9f},
      {"1,2345", 1.2345f}, {"1,23", 1.23f},  {"1,234.567", 1234.567f}, {"0.125", 0.125f},
      {"5,", 5},          {"1,234. ", 1234}, {",5", 0.5f},          {",", 0},
      {".5", 0.5f},       {"5.", 5},    {"1e2", 100},     {"1e", 1},     {"2E-1 u", 0.2f},
      {"abc", 0},         {"", 0},      {"-", 0},         {".", 0},      {"\t\n4", 4},
      {"1e999", 3.4028235e38f},         {"-1e999", -3.4028235e38f},
      {"1e0000000002", 100},            {"5e-99999999999", 0},
  };
  for (const Case& c : cases) EXPECT_FLOAT_EQ(get_bal(c.in), c.want) << c.in;
  const std::string huge(5000, '9');  // every digit counts, the value is held
  EXPECT_FLOAT_EQ(get_bal(huge), 3.4028235e38f);
}

// A database made while the plans' recipients were numbers gets them as
// texts (its 0 read as "nobody" once), and loading the schema again changes
// nothing more.
TEST(PlanRecipientsMigration, NumbersBecomeTextsOnce) {
  TestDb db("recipients");
  db.exec(
      "alter table auto_ussd modify send_sms int not null default 0, modify send_email int not "
      "null default 0, modify send_mail2 int not null default 0, modify send_sms2 int not null "
      "default 0, modify bal_limit double not null default 0");
  db.exec(
      "insert into auto_ussd (id,send_sms,send_email,send_mail2,send_sms2,bal_limit) values "
      "(1,0,0,0,0,2.5),(2,12345,0,0,777,0)");
  db.load_schema();
  const std::string all =
      "select group_concat(concat_ws('|',send_sms,send_email,send_mail2,send_sms2,bal_limit) "
      "order by id separator ';') from auto_ussd";
  EXPECT_EQ(db.scalar(all), "||||2.5;12345|||777|0");
  EXPECT_EQ(db.scalar("select group_concat(distinct data_type) from information_schema.columns "
                      "where table_schema=database() and table_name='auto_ussd' and column_name "
                      "in ('send_sms','send_email','send_mail2','send_sms2','bal_limit')"),
            "varchar");
  db.exec("update auto_ussd set send_sms='0', send_email='a@b' where id=1");
  db.load_schema();
  EXPECT_EQ(db.scalar(all), "0|a@b|||2.5;12345|||777|0");
  db.exec("insert into auto_ussd (id) values (3)");
  EXPECT_EQ(db.scalar("select concat('[',bal_limit,send_sms,']') from auto_ussd where id=3"), "[]");
}

class BalanceTest : public RechargeTest {
 protected:
  std::string bal() { return h->db.scalar("select bal from mivo where id=1"); }
  std::string bal_time() { return h->db.scalar("select bal_time from mivo where id=1"); }
};

// Each text arrives as a pushed USSD text; the plan disables the SIM on a
// low balance, so "disable_sim" shows which outcome it came to.
TEST_F(BalanceTest, PatternsReadTheBalanceAgainstLimitFive) {
  load_plans(
      "insert into auto_ussd (id,prov_id,bal_ussd_r,bal_limit,disable_if_low_bal) values "
      "(1,1,'x','5',1)");
  struct Case {
    const char* text;
    const char* pattern;
    const char* bal;  // stored balance, "-" when the pattern did not apply
    bool low;
  } cases[] = {
      // The examples of the plans' documentation.
      {"Your balance is 3.20 EUR", "balance is", "3.2", true},
      {"Your balance is 3.20 EUR", "%EUR", "3.2", true},
      {"12.00 left", "%", "12", false},
      {"Balance 12.00", "%", "-", false},
      {"Saldo: 0,80", "Saldo:", "0.8", true},  // the comma is a decimal mark
      {"12.00 EUR", "%EUR", "0", true},
      // Equal to the limit is low.
      {"Saldo: 5", "Saldo:", "5", true},
      {"Saldo: 5.01", "Saldo:", "5.01", false},
      // Alternatives left to right; empty ones skipped.
      {"Saldo: 7 Balance: 1", "Balance:|Saldo:", "1", true},
      {"Saldo: 9", "||Saldo:", "9", false},
      {"Saldo: 9", "Balance:|", "-", false},
      // "%" alone on a text that does not begin with a digit: the number
      // after the percent sign, 0 when a word follows.
      {"Bonus 50% extra", "%", "0", true},
      {"Credit %12", "%", "12", false},
      // The suffix form: first occurrence, blanks and digits stepped over.
      {"x3 EUR", "%EUR", "3", true},
      {"now 8EUR, was 1 EUR", "%EUR", "8", false},
      {"total: EUR", "%EUR", "0", true},
      {"EUR 40", "%EUR", "0", true},
      {"Balance:-2", "Balance:", "-2", true},
      // Signs, decimal commas and thousands separators, after the pattern
      // and before the suffix.
      {"Balance: 1,234.50", "Balance:", "1234.5", false},
      {"Saldo: 0,80 EUR", "%EUR", "0.8", true},
      {"Credit -5.00 EUR", "%EUR", "-5", true},
      {"Saldo: -5.00", "Saldo:", "-5", true},
      {"Credit 1,234.50 EUR", "%EUR", "1234.5", false},
      {"Saldo 1.234,50 EUR", "%EUR", "1234.5", false},
      {"Saldo: 10.000 Punkte", "Saldo:", "10000", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " / " + c.pattern);
    h->db.exec("update mivo set bal=-99, bal_time=NULL where id=1");
    w().background.clear();
    snprintf(plan().bal_chars, sizeof plan().bal_chars, "%s", c.pattern);
    ussn(c.text);
    if (std::string(c.bal) == "-") {
      EXPECT_EQ(bal(), "-99");
      EXPECT_EQ(bal_time(), "");
    } else {
      EXPECT_EQ(bal(), c.bal);
      EXPECT_NE(bal_time(), "");
    }
    EXPECT_EQ(cmds(), c.low ? Strings{"disable_sim +10"} : Strings{});
  }
}

TEST_F(BalanceTest, PlanOrderProviderGroupAndKind) {
  // Loaded newest at the head: the list runs 6, 5, 4, 3, 2, 1.
  load_plans(
      "insert into auto_ussd (id,prov_id,group_id,bal_ussd_r,bal_sms_r,bal_limit,"
      "bal_ussd_zero_match_char,recharge_con_type) values "
      "(1,1,0,'A:','','1','',0),"
      "(2,1,7,'B:','','1','',0),"
      "(3,1,0,'','C:','1','',0),"
      "(4,2,0,'D:','','1','',0),"
      "(5,1,0,'','E:','1','',1),"   // scheduled recharges only: no balance texts
      "(6,1,0,'','F:','1','',2)");
  std::vector<int> kinds;
  for (const recharge_plan& p : w().recharge_plans.auto_recharge_head) kinds.push_back(p.kind);
  EXPECT_EQ(kinds, (std::vector<int>{2, 1, 0, 1, 0, 0}));
  const std::string text = "A: 10 B: 20 C: 30 D: 40 E: 50 F: 60";
  struct Case {
    int kind, provider, group;
    int result;
    const char* bal;
  } cases[] = {
      {0, 1, 7, 0, "20"},   // group 7: its own plan comes first in the list
      {0, 1, 3, 0, "10"},   // group 3: only the group-0 plan
      {1, 1, 7, 0, "30"},   // an SMS: only the SMS plan
      {0, 2, 0, 0, "40"},   // another provider
      {1, 2, 0, -1, "-1"},  // no SMS plan for provider 2
      {0, 3, 0, -1, "-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.kind) + "/" + std::to_string(c.provider) + "/" +
                 std::to_string(c.group));
    h->db.exec("update mivo set bal=-1 where id=1");
    EXPECT_EQ(check_return_msg(w(), text, c.kind, 1, c.provider, "L1", c.group, 0), c.result);
    EXPECT_EQ(bal(), c.bal);
  }
  // A group-7 line is offered both plans: what its own plan does not read,
  // the group-0 plan does.
  EXPECT_EQ(check_return_msg(w(), "A: 11", 0, 1, 1, "L1", 7, 0), 0);
  EXPECT_EQ(bal(), "11");
  // Kinds 1 and 2 without balance texts take nothing.
  EXPECT_EQ(check_return_msg(w(), "E: 5 F: 6", 1, 1, 1, "L1", 0, 0), -1);

  // A row with both USSD and SMS patterns is a USSD plan only.
  h->db.exec("delete from auto_ussd");
  load_plans(
      "insert into auto_ussd (id,prov_id,bal_ussd_r,bal_sms_r,bal_limit) values "
      "(1,1,'U:','S:','1')");
  EXPECT_EQ(check_return_msg(w(), "S: 3 U: 4", 1, 1, 1, "L1", 0, 0), -1);
  EXPECT_EQ(check_return_msg(w(), "S: 3 U: 4", 0, 1, 1, "L1", 0, 0), 0);
  EXPECT_EQ(bal(), "4");
}

TEST_F(BalanceTest, LowBalanceSmsWarnsEveryListedNumberAndMails) {
  load_plans(
      "insert into auto_ussd (id,prov_id,bal_sms_r,bal_limit,send_sms,send_email,"
      "disable_if_low_bal) values (1,1,'balance is','5','111, ,222,','ops@example.com',1)");
  from_line("RECEIVE:1;id:L1;password:p1;srcnum:100;msg:Your balance is 3.20 EUR");
  const std::string note =
      "ID:L1, balance of SIM(555) is 3.200000, less than the limit 5.000000.(From SMS Server)";
  EXPECT_EQ(sms_rows(), (Strings{"111|1|" + note, " |1|" + note, "222|1|" + note}));
  EXPECT_EQ(mails(), (std::vector<Strings>{{"ops@example.com", "Low Balance", note}}));
  EXPECT_EQ(cmds(), Strings{"disable_sim +10"});
  EXPECT_EQ(jobs(), 0u);

  // The zero text wins over a readable number; the warnings go through the
  // plan's report line.
  h->db.exec("delete from message");
  h->db.exec(
      "update auto_ussd set bal_sms_zero_match_char='no credit', sms_report_mivo=9, "
      "send_sms='111'");
  ASSERT_EQ(auto_recharge_init(w()), 0);
  from_line("RECEIVE:2;id:L1;password:p1;srcnum:100;msg:no credit, your balance is 50.00");
  EXPECT_EQ(h->db.scalar("select bal from mivo where id=1"), "0");
  const std::string zero =
      "ID:L1, balance of SIM(555) is 0, less than the limit 5.000000.(From SMS Server)";
  EXPECT_EQ(sms_rows(), Strings{"111|9|" + zero});
  EXPECT_EQ(mails(), (std::vector<Strings>{{"ops@example.com", "Low Balance", zero}}));

  // A good balance: stored, nothing sent.
  h->db.exec("delete from message");
  from_line("RECEIVE:3;id:L1;password:p1;srcnum:100;msg:Your balance is 5.50");
  EXPECT_EQ(h->db.scalar("select bal from mivo where id=1"), "5.5");
  EXPECT_EQ(sms_rows(), Strings{});
  EXPECT_EQ(mails(), std::vector<Strings>{});
}

TEST_F(BalanceTest, NullColumnsAndLongNamesInTheWarning) {
  // Columns that come back NULL read as empty texts and 0.
  h->db.exec(
      "alter table auto_ussd modify send_email varchar(255) null, "
      "modify send_sms varchar(255) null, modify disable_if_low_bal int null");
  load_plans(
      "insert into auto_ussd (id,prov_id,bal_ussd_r,bal_limit,send_sms,send_email,"
      "disable_if_low_bal) values (1,1,'Bal:','5',NULL,NULL,NULL)");
  const std::string name = std::string(60, 'N') + "\xC3\xA9";  // é crosses the cut
  EXPECT_EQ(check_return_msg(w(), "Bal: 1e30", 0, 1, 1, name.c_str(), 0, 0), 0);  // good
  EXPECT_EQ(check_return_msg(w(), "Bal: -1e30", 0, 1, 1, name.c_str(), 0, 0), 0);
  const auto m = mails();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0][0], "");
  // The warning is cut at a character boundary within its 160 bytes.
  EXPECT_LE(m[0][2].size(), kNoticeChars);
  EXPECT_EQ(m[0][2].rfind("ID:" + name + ", balance of SIM(555) is -1000000015", 0), 0u);
  EXPECT_EQ(sms_rows(), Strings{});
}

// A plan that recharges by card over USSD and stops calls meanwhile.
class LowBalanceRechargeTest : public BalanceTest {
 protected:
  void SetUp() override {
    BalanceTest::SetUp();
    h->db.exec("insert into recharge_card (id,card,prov_id) values (3,'9876',1)");
    load_plans(
        "insert into auto_ussd (id,prov_id,bal_ussd_r,bal_ussd_zero_match_char,bal_limit,"
        "recharge_ussd,recharge_ok_r,recharge_ok_r2,disable_callout_when_bal,ussd2) values "
        "(1,1,'Bal:','empty','5','*123*?#','ok','fine',1,'*55#')");
  }
};

TEST_F(LowBalanceRechargeTest, LowStartsTheRechargeAndStopsCalls) {
  ussn("Bal: 2");
  EXPECT_EQ(plan().attempts, 2);
  ASSERT_EQ(jobs(), 1u);
  const ussd_job& j = newest();
  EXPECT_EQ(j.job_type, J_RECHARGE_CARD);
  EXPECT_STREQ(j.cmd, "*123*9876#");
  EXPECT_STREQ(j.card, "9876");
  EXPECT_EQ(j.card_id, 3);
  EXPECT_STREQ(j.ok_match1, "ok");
  EXPECT_STREQ(j.ok_match2, "fine");
  EXPECT_EQ(h->db.scalar("select concat(used,':',mivoid,':',use_time is not null) from "
                         "recharge_card"),
            "2:1:1");
  EXPECT_EQ(cmds(), Strings{"callout_ctl 0 +10"});

  // A second low reading while the card is dialled reserves nothing more.
  ussn("Bal: 1");
  EXPECT_EQ(jobs(), 1u);
  // No free card (the job dropped, its card still reserved): nothing
  // started, calls stay allowed...
  auto_ussd_free(w(), &newest());
  w().background.clear();
  ussn("Bal: 1");
  EXPECT_EQ(jobs(), 0u);
  EXPECT_EQ(cmds(), Strings{});
  // ...except for a zero balance, which stops them all the same.
  ussn("Bal: empty");
  EXPECT_EQ(jobs(), 0u);
  EXPECT_EQ(cmds(), Strings{"callout_ctl 0 +10"});
}

TEST_F(LowBalanceRechargeTest, GoodBalanceAllowsCallsOrSendsTheSecondaryUssd) {
  ussn("Bal: 12");
  EXPECT_EQ(jobs(), 0u);
  EXPECT_EQ(cmds(), Strings{"callout_ctl 1"});
  // After a recharge, the secondary USSD instead.
  w().background.clear();
  EXPECT_EQ(check_return_msg(w(), "Bal: 12", 0, 1, 1, "L1", 0, 1), 0);
  ASSERT_EQ(jobs(), 1u);
  const ussd_job& j = newest();
  EXPECT_EQ(j.job_type, J_USSD2);
  EXPECT_STREQ(j.cmd, "*55#");
  EXPECT_EQ(j.line_id, 1);
  EXPECT_EQ(cmds(), Strings{});
  // A line the registry does not know gets no secondary USSD.
  EXPECT_EQ(check_return_msg(w(), "Bal: 12", 0, 42, 1, "L42", 0, 1), 0);
  EXPECT_EQ(jobs(), 1u);
}

}  // namespace
}  // namespace zovezeri::testing
