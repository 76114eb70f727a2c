// Own-number discovery: a LOGIN keepalive without a number starts a USSD job
// with the provider's code (five per SIM), the number is cut out of the
// reply and sent to the line with "set_num".
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lines/number_discovery.h"
#include "ussd_fixture.h"

namespace zovezeri::testing {
namespace {

TEST(CutNumber, PrefixAndPostfix) {
  const std::string long_num(100, '7');
  struct Case {
    std::string reply, prefix, postfix;
    bool found;
    std::string number;
  } cases[] = {
      {"Your number is 555.", "number is ", ".", true, "555"},
      {"Your number is 555.", "", "", true, "Your number is 555."},
      {"Your number is 555.", "", ".", true, "Your number is 555"},
      {"Your number is 555", "number is ", ".", true, "555"},
      {"Your number is ", "number is ", ".", true, ""},  // prefix at the very end
      {"Your number is 5", "number is ", ".", true, "5"},
      {"number is .555.", "number is ", ".", true, ".555"},  // at least one character
      {"Your no. 555", "number is ", ".", false, ""},
      {"number is " + long_num, "number is ", "", true, long_num.substr(0, 63)},
      {"+49 170 1234567 (valid)", "", " (", true, "+49 170 1234567"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply + "|" + c.prefix + "|" + c.postfix);
    std::string n = "unchanged";
    EXPECT_EQ(cut_number(c.reply, c.prefix, c.postfix, &n), c.found);
    if (c.found) {
      EXPECT_EQ(n, c.number);
    }
  }
  std::string n;
  std::string utf8 = "n:";
  while (utf8.size() < 80) utf8 += "€";
  ASSERT_TRUE(cut_number(utf8, "n:", "", &n));
  EXPECT_EQ(n.size(), 63u);  // 21 characters of three bytes
}

class DiscoveryTest : public UssdTest {
 protected:
  std::string seed() override {
    return "insert into prov (id,prov,auto_num_ussd,num_prefix,num_postfix) values "
           "(1,'P1','*111#','number is ','.'),(2,'P2','','','');\n"
           "insert into mivo (id,name,password,provider) values (2,'O''L','p2',1),"
           "(3,'L3','p3',2)";
  }
  int attempts(int id) {
    return atoi(h->db.scalar("select auto_num_c from mivo where id=" + std::to_string(id)).c_str());
  }
  std::vector<const ussd_job*> discovery_jobs() {
    std::vector<const ussd_job*> v;
    for (const ussd_job& j : w().ussd_jobs.auto_ussd_head) {
      if (j.job_type == J_GET_NUM) v.push_back(&j);
    }
    return v;
  }
};

TEST_F(DiscoveryTest, TheReplyGivesTheLineItsNumber) {
  // The fixture's keepalive (LOGIN, no number) started the first attempt.
  EXPECT_EQ(attempts(1), 1);
  auto jobs_now = discovery_jobs();
  ASSERT_EQ(jobs_now.size(), 1u);
  const int32_t id = jobs_now[0]->send_id;
  EXPECT_STREQ(jobs_now[0]->cmd, "*111#");
  at(now() + 1);
  EXPECT_EQ(arrived(), std::vector<std::string>{"USSD " + std::to_string(id) + " p1 *111#"});
  from_line("USSD " + std::to_string(id) + " Your number is 555.@@@");
  auto got = arrived();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].rfind("set_num ", 0), 0u);
  EXPECT_EQ(got[0].substr(got[0].find(' ', 8)), " 555 p1");
  EXPECT_EQ(h->db.scalar("select concat(type,'/',USSD_RETURN) from USSD"),
            "8/Your number is 555.");
}

TEST_F(DiscoveryTest, FiveAttemptsPerSim) {
  for (int i = 0; i < 6; ++i) keepalive();
  EXPECT_EQ(attempts(1), 5);
  EXPECT_EQ(discovery_jobs().size(), 5u);
  // A new SIM gets new attempts, the first one with the same keepalive.
  line->ka.imsi = "310150999999999";
  keepalive();
  EXPECT_EQ(attempts(1), 1);
  EXPECT_EQ(discovery_jobs().size(), 6u);
  for (int i = 0; i < 5; ++i) keepalive();
  EXPECT_EQ(attempts(1), 5);
  EXPECT_EQ(discovery_jobs().size(), 10u);
}

// A failed discovery clears the stored IMSI, so the next keepalive counts
// the SIM as new: still, a SIM gets at most five attempts a day.
TEST_F(DiscoveryTest, FiveAttemptsPerSimAndDayWhateverClearsTheImsi) {
  for (int i = 0; i < 4; ++i) keepalive();
  ASSERT_EQ(attempts(1), 5);
  ASSERT_EQ(discovery_jobs().size(), 5u);
  for (int round = 0; round < 3; ++round) {
    const int32_t id = discovery_jobs().front()->send_id;
    from_line("USSD " + std::to_string(id) + " USSDERROR");
    EXPECT_EQ(h->db.scalar("select imsi from mivo where id=1"), "");
    keepalive();
    keepalive();
  }
  EXPECT_EQ(h->db.scalar("select ERROR_MSG from USSD limit 1"), "USSDERROR");
  EXPECT_EQ(discovery_jobs().size(), 2u);  // none started since the fifth
  // The next day the same SIM gets five more.
  while (jobs() > 0) auto_ussd_free(w(), &w().ussd_jobs.auto_ussd_head.front());
  h->clock.set((now() / 86400 + 1) * 86400 + 60);
  for (int i = 0; i < 7; ++i) keepalive();
  EXPECT_EQ(discovery_jobs().size(), 5u);
  EXPECT_EQ(attempts(1), 5);
}

TEST_F(DiscoveryTest, WhoQualifies) {
  // A reported number, a logout or a provider without a code: no attempt.
  line->ka.num = "555";
  keepalive();
  line->ka.num = "";
  line->ka.gsm_status = "LOGOUT";
  keepalive();
  EXPECT_EQ(attempts(1), 1);
  GatewayLine l3(h->port(), "L3", "p3");
  h->deliver(l3.keepalive_text(), &l3.peer());
  EXPECT_EQ(attempts(3), 0);
  EXPECT_EQ(auto_get_num_start_check(w(), "L3"), -1);
  // A name with an apostrophe is looked up and counted exactly.
  GatewayLine l2(h->port(), "O'L", "p2");
  h->deliver(l2.keepalive_text(), &l2.peer());
  EXPECT_EQ(attempts(2), 1);
  EXPECT_EQ(attempts(1), 1);
  // Prefix not in the reply: nothing is sent, the attempt counts.
  const int32_t id = discovery_jobs().front()->send_id;
  at(now() + 20);
  l2.collect(0);
  from_line("USSD " + std::to_string(id) + " Unknown service");
  EXPECT_EQ(l2.collect(0), std::vector<std::string>{});
  EXPECT_EQ(attempts(2), 1);
}

}  // namespace
}  // namespace zovezeri::testing
