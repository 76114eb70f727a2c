// Replies to USSD jobs: the scan of "USSD <send id> <text>", the record in
// `USSD`, and the multi-step balance query with its closing "USSDEXIT".
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ussd/ussd_reply.h"
#include "ussd_fixture.h"

namespace zovezeri::testing {
namespace {

// Scans exactly `s`'s bytes from a buffer of that size (no terminator), so a
// read past the end shows under the address sanitizer.
UssdReply scan(const std::string& s) {
  std::unique_ptr<char[]> buf(new char[s.size() + 1]);
  memcpy(buf.get(), s.data(), s.size());
  return parse_ussd_reply(buf.get(), s.size());
}

TEST(ParseUssdReply, SendIdTextAndStatus) {
  const std::string long_text(400, 'x');
  std::string utf8 = "USSD 4 ";
  while (utf8.size() < 7 + 321) utf8 += "é";  // 320 falls inside a character
  struct Case {
    std::string in;
    bool ok;
    int32_t id;
    std::string text;
    int status;
  } cases[] = {
      {"USSD 123 Recharge successful@@@", true, 123, "Recharge successful", 1},
      {"USSD 123   two  blanks @x@@", true, 123, "two  blanks @x", 1},
      {"USSD 7", true, 7, "", 1},
      {"USSD 7 @@@", true, 7, "", 1},
      {"USSD -5 neg", true, -5, "neg", 1},
      {"USSD 99999999999 big", true, INT32_MAX, "big", 1},
      {"USSD 8 USSDERROR", true, 8, "USSDERROR", 0},
      {"USSD 8 USSD send failed! no network", true, 8, "USSD send failed! no network", 0},
      {"USSD 8 USSD send failed", true, 8, "USSD send failed", 1},
      {"USSD 8 ussderror", true, 8, "ussderror", 1},
      {"USSD 9 " + long_text, true, 9, long_text.substr(0, 320), 1},
      {"USSD 5 a\0b", true, 5, "a", 1},
      {"USSD", false, 0, "", 0},
      {"USSD ", false, 0, "", 0},
      {"USSD abc 5", false, 0, "", 0},
      {" 123 text", false, 0, "", 0},
      {"", false, 0, "", 0},
  };
  cases[11].in = std::string("USSD 5 a\0b", 10);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const UssdReply r = scan(c.in);
    EXPECT_EQ(r.ok, c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(r.send_id, c.id);
    EXPECT_EQ(r.text, c.text);
    EXPECT_EQ(r.status, c.status);
  }
  const UssdReply r = scan(utf8);
  EXPECT_EQ(r.text.size(), 320u);  // cut before the character that crosses 320
}

// A balance plan (number 1, provider 1) and its steps.
class BalanceQueryTest : public UssdTest {
 protected:
  std::string seed() override {
    return "insert into auto_ussd (id,prov_id,type,auto_ussd,auto_ussd_step2_start_r,"
           "auto_ussd_step2,recharge_con_type,next_time) values "
           "(1,1,0,'*100#','Menu','2',0,2000000000)";
  }
  // The datagram without its send id ("USSD p1 2", "USSDEXIT p1").
  static std::string shape(const std::string& d) {
    const size_t b1 = d.find(' ');
    const size_t b2 = d.find(' ', b1 + 1);
    return d.substr(0, b1) + (b2 == std::string::npos ? "" : d.substr(b2));
  }
  static std::string id_of(const std::string& d) {
    const size_t b1 = d.find(' ');
    return d.substr(b1 + 1, d.find(' ', b1 + 1) - b1 - 1);
  }
  // Starts a step-1 query, answers it with `first` and every later step
  // with `later`; returns what the line received after its first step.
  std::vector<std::string> run(int32_t job_type, int exit_after, const std::string& first,
                               const std::string& later = "Your balance is 5 EUR") {
    UssdJobSpec s = spec("*100#", job_type);
    s.auto_id = 1;
    s.exit_after = exit_after;
    ussd_job* j = auto_ussd_calloc(w(), s);
    EXPECT_NE(j, nullptr);
    at(now() + 1);
    EXPECT_EQ(arrived(), std::vector<std::string>{j->datagram});
    from_line("USSD " + std::to_string(j->send_id) + " " + first + "@@");
    std::vector<std::string> got;
    for (int quiet = 0; quiet < 25; ++quiet) {
      at(now() + 1);
      for (const std::string& d : arrived()) {
        got.push_back(shape(d));
        quiet = 0;
        if (d.rfind("USSD ", 0) == 0) from_line("USSD " + id_of(d) + " " + later);
      }
    }
    return got;
  }
};

TEST_F(BalanceQueryTest, StepsByPlanTypeAndExitAfter) {
  using V = std::vector<std::string>;
  struct Case {
    const char* plan_type;
    int exit_after;
    const char* first;
    V then;
    const char* recorded;  // job types of the USSD rows, in order
  } cases[] = {
      {"0", 0, "Your balance is 5 EUR", {}, "1"},
      {"0", 1, "Your balance is 5 EUR", {"USSDEXIT p1"}, "1"},
      {"1", 1, "Menu", {"USSDEXIT p1"}, "1"},
      {"2", 0, "Main Menu: 2 balance", {"USSD p1 2"}, "1,7"},
      {"2", 1, "Main Menu: 2 balance", {"USSD p1 2", "USSDEXIT p1"}, "1,7"},
      {"2", 1, "Welcome", {}, "1"},  // no step text: the query ends unevaluated
      {"2", 1, "USSDERROR Menu", {"USSD p1 2", "USSDEXIT p1"}, "1,7"},
      // A third step without its columns ends after the second.
      {"3", 1, "Menu", {"USSD p1 2"}, "1,7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.plan_type) + "/" + std::to_string(c.exit_after) + "/" + c.first);
    h->db.exec("delete from USSD");
    h->db.exec(std::string("update auto_ussd set type=") + c.plan_type);
    EXPECT_EQ(run(J_BAL, c.exit_after, c.first), c.then);
    EXPECT_EQ(h->db.scalar("select group_concat(type order by id) from USSD"), c.recorded);
    at(now() + 40);
    EXPECT_EQ(jobs(), 0u);
  }
}

TEST_F(BalanceQueryTest, FourStepsAndTheRecordOfEachReply) {
  h->db.exec(
      "update auto_ussd set type=4, auto_ussd_step3_start_r='Next', auto_ussd_step3='3', "
      "auto_ussd_step4_start_r='Next', auto_ussd_step4='4'");
  const std::vector<std::string> want = {"USSD p1 2", "USSD p1 3", "USSD p1 4", "USSDEXIT p1"};
  EXPECT_EQ(run(J_BAL_AFTER_RECHARGE, 1, "Menu", "Next"), want);
  auto rows = h->db.rows("select type,USSD_MSG,USSD_RETURN,ERROR_MSG from USSD order by id");
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0], (Row{"6", "*100#", "Menu", ""}));
  EXPECT_EQ(rows[1], (Row{"7", "2", "Next", ""}));
  EXPECT_EQ(rows[3], (Row{"13", "4", "Next", ""}));
  // The plan removed while a query runs: the reply is recorded, nothing follows.
  h->db.exec("delete from auto_ussd");
  at(now() + 40);
  EXPECT_EQ(run(J_BAL, 1, "Menu"), std::vector<std::string>{});
  EXPECT_EQ(h->db.count("USSD"), 5);
}

TEST_F(BalanceQueryTest, RechargeRepliesAreRecordedAsTheyCame) {
  h->db.exec("insert into recharge_card (id,card,prov_id,used) values (3,'9876',1,2)");
  UssdJobSpec s = spec("*123*9876#", J_RECHARGE_CARD);
  s.card = "9876";
  s.card_id = 3;
  ussd_job* j = auto_ussd_calloc(w(), s);
  ASSERT_NE(j, nullptr);
  at(now() + 1);
  arrived();
  from_line("USSD 1" + std::to_string(j->send_id) + " not for this job");
  EXPECT_EQ(jobs(), 1u);
  from_line("USSD " + std::to_string(j->send_id) + " Recharge successful@@@");
  EXPECT_EQ(jobs(), 0u);
  auto rows = h->db.rows("select type,USSD_RETURN,card,recharge_ok from USSD");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (Row{"2", "Recharge successful", "9876", "0"}));
  // No plan to judge it by: the card is free again.
  EXPECT_EQ(h->db.scalar("select used from recharge_card where id=3"), "0");
}

}  // namespace
}  // namespace zovezeri::testing
