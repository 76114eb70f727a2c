// USSD jobs: the datagram of a job, the pacing of one line's jobs 10 s apart
// with the caller's delay as a minimum, the 30-s wait for a reply, failed
// sends recorded in `USSD`.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ussd_fixture.h"

namespace zovezeri::testing {
namespace {

using UssdJobsTest = UssdTest;

TEST_F(UssdJobsTest, JobsOfOneLineGoOutTenSecondsApart) {
  const int32_t t = now();
  ussd_job* a = auto_ussd_calloc(w(), spec("*100#", J_BAL));
  ussd_job* b = auto_ussd_calloc(w(), spec("*101#", J_BAL));
  ussd_job* c = auto_ussd_calloc(w(), spec("*102#", J_BAL));
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->due_at - t, 0);
  EXPECT_EQ(b->due_at - t, 10);
  EXPECT_EQ(c->due_at - t, 20);
  std::vector<std::string> texts;
  // Due at the moment of creation: out at the first check a second later.
  EXPECT_EQ(send_times(t, 25, &texts), (std::vector<int>{1, 11, 21}));
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0], "USSD " + std::to_string(a->send_id) + " p1 *100#");
  EXPECT_EQ(texts[2], "USSD " + std::to_string(c->send_id) + " p1 *102#");
  EXPECT_EQ(c->sent_at, t + 21);
  EXPECT_EQ(c->due_at, 0);
  // The head of the list is the newest job.
  EXPECT_EQ(&w().ussd_jobs.auto_ussd_head.front(), c);
}

TEST_F(UssdJobsTest, CallersDelayIsAMinimumAndTypeTenGoesAtOnce) {
  UssdJobSpec other = spec("*1#", J_BAL);
  other.line_id = 2;  // another line's job does not count
  ASSERT_NE(auto_ussd_calloc(w(), other), nullptr);
  ASSERT_NE(auto_ussd_calloc(w(), spec("*100#", J_BAL)), nullptr);
  ASSERT_NE(auto_ussd_calloc(w(), spec("*101#", J_BAL)), nullptr);
  const int32_t t = now();
  struct Case {
    int delay;
    int wait;
  } cases[] = {{45, 45}, {5, 20}, {20, 20}, {0, 20}};
  for (const Case& c : cases) {
    ussd_job* j = auto_ussd_calloc(w(), spec("*5#", J_BAL, c.delay));
    ASSERT_NE(j, nullptr);
    EXPECT_EQ(j->due_at - t, c.wait) << c.delay;
    EXPECT_EQ(j->sent_at, 0);
    auto_ussd_free(w(), j);
  }
  ussd_job* now_job = auto_ussd_calloc(w(), spec("*9#", J_RECHARGE_VIA_LINE_STEP2, 45));
  ASSERT_NE(now_job, nullptr);
  EXPECT_EQ(now_job->due_at, 0);
  EXPECT_EQ(now_job->sent_at, t);
  EXPECT_EQ(arrived(), std::vector<std::string>{"USSD " + std::to_string(now_job->send_id) +
                                                " p1 *9#"});
}

TEST_F(UssdJobsTest, OnlyTheExactWordUssdexitClosesTheDialogue) {
  struct Case {
    const char* cmd;
    bool exit;
  } cases[] = {{"USSDEXIT", true}, {"USSDEXIT 1", false}, {"USSDEXITX", false},
               {"ussdexit", false}, {"USSDEXI", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmd);
    ussd_job* j = auto_ussd_calloc(w(), spec(c.cmd, J_EXIT, -1));  // at once
    ASSERT_NE(j, nullptr);
    const std::string id = std::to_string(j->send_id);
    const std::string want = c.exit ? "USSDEXIT " + id + " p1" : "USSD " + id + " p1 " + c.cmd;
    EXPECT_EQ(std::string(j->datagram), want);
    EXPECT_EQ(j->datagram_len, static_cast<int>(want.size()));
    EXPECT_EQ(arrived(), std::vector<std::string>{want});
    auto_ussd_free(w(), j);
  }
  EXPECT_EQ(auto_ussd_calloc(w(), spec("", J_BAL)), nullptr);
  EXPECT_EQ(auto_ussd_calloc(w(), spec(nullptr, J_BAL)), nullptr);
  EXPECT_EQ(jobs(), 0u);
}

TEST_F(UssdJobsTest, LongTextsAreCutAtCharacterBoundaries) {
  std::string cmd = "*";
  while (cmd.size() < 400) cmd += "é";  // two bytes each, after one odd byte
  std::string name(70, 'n');
  UssdJobSpec s = spec(cmd.c_str(), J_BAL);
  s.line_name = name.c_str();
  ussd_job* j = auto_ussd_calloc(w(), s);
  ASSERT_NE(j, nullptr);
  EXPECT_EQ(strlen(j->cmd), 319u);
  EXPECT_EQ(std::string(j->line_name), std::string(63, 'n'));
  const std::string dg = j->datagram;
  EXPECT_LE(dg.size(), 319u);
  EXPECT_GE(dg.size(), 318u);
  EXPECT_NE(static_cast<unsigned char>(dg.back()) & 0xC0, 0xC0);  // no half character
  EXPECT_EQ(dg.rfind("USSD ", 0), 0u);
}

TEST_F(UssdJobsTest, AReplyThatNeverComesEndsTheJobSilently) {
  h->db.exec("insert into recharge_card (id,card,prov_id,used) values (5,'1234',1,2)");
  UssdJobSpec s = spec("*123*1234#", J_RECHARGE_CARD);
  s.card = "1234";
  s.card_id = 5;
  ASSERT_NE(auto_ussd_calloc(w(), s), nullptr);
  ASSERT_NE(auto_ussd_calloc(w(), spec("*100#", J_BAL)), nullptr);  // sent at +11
  const int32_t t = now();
  at(t + 1);
  at(t + 11);
  ASSERT_EQ(arrived().size(), 2u);
  at(t + 31);  // 30 s after the send: still waiting
  EXPECT_EQ(jobs(), 2u);
  at(t + 32);
  EXPECT_EQ(jobs(), 1u);
  EXPECT_EQ(h->db.scalar("select used from recharge_card where id=5"), "0");
  at(t + 41);
  EXPECT_EQ(jobs(), 1u);
  at(t + 42);  // the other, sent at +11, is gone 31 s later
  EXPECT_EQ(jobs(), 0u);
  EXPECT_EQ(h->db.count("USSD"), 0);
  // A late reply finds no job and is not recorded.
  from_line("USSD 1 too late");
  EXPECT_EQ(h->db.count("USSD"), 0);
}

TEST_F(UssdJobsTest, AHostThatIsNoAddress) {
  h->db.exec("insert into recharge_card (id,card,prov_id,used) values (6,'77',1,2)");
  // The all-zero address makes no job.
  UssdJobSpec zero = spec("*1#", J_BAL);
  zero.host = "0.0.0.0";
  EXPECT_EQ(auto_ussd_calloc(w(), zero), nullptr);
  EXPECT_EQ(jobs(), 0u);
  // A host that does not parse makes a job whose send fails and is recorded.
  UssdJobSpec bad = spec("*123*77#", J_RECHARGE_CARD);
  bad.host = "gateway.example";
  bad.card = "77";
  bad.card_id = 6;
  ASSERT_NE(auto_ussd_calloc(w(), bad), nullptr);
  at(now() + 1);
  EXPECT_EQ(jobs(), 0u);
  EXPECT_EQ(h->db.scalar("select used from recharge_card where id=6"), "0");
  auto rows = h->db.rows("select TERMID,USSD_MSG,ERROR_MSG,USSD_RETURN,type,card,recharge_ok "
                         "from USSD");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (Row{"L1", "*123*77#", "sendto error", "", "2", "77", "0"}));
  // Sent at once, a failed job is released and not handed back.
  UssdJobSpec now_bad = spec("*2#", J_RECHARGE_VIA_LINE_STEP2);
  now_bad.host = "";
  EXPECT_EQ(auto_ussd_calloc(w(), now_bad), nullptr);
  EXPECT_EQ(jobs(), 0u);
  EXPECT_EQ(h->db.count("USSD"), 2);
}

TEST_F(UssdJobsTest, RepliesAndTextsAreStoredIntact) {
  ussd_job* j = auto_ussd_calloc(w(), spec("*100'#", J_EXIT));
  ASSERT_NE(j, nullptr);
  at(now() + 1);
  arrived();
  from_line("USSD " + std::to_string(j->send_id) + " It's 5\\ EUR; \"ok\"@@@");
  EXPECT_EQ(jobs(), 0u);
  auto rows = h->db.rows("select TERMID,USSD_MSG,USSD_RETURN,ERROR_MSG,type,recharge_ok from USSD");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (Row{"L1", "*100'#", "It's 5\\ EUR; \"ok\"", "", "0", "0"}));

  // Every text of the row goes in escaped.
  ussd_save(w(), 0, 9, "c'md\\", "e'rr", "O'Brien\\", "ca'rd", 1);
  rows = h->db.rows("select TERMID,USSD_MSG,ERROR_MSG,card,type,recharge_ok from USSD "
                    "where type=9");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (Row{"O'Brien\\", "c'md\\", "e'rr", "ca'rd", "9", "1"}));
}

}  // namespace
}  // namespace zovezeri::testing

namespace zovezeri::testing {
namespace {

TEST_F(UssdJobsTest, TheMainLoopDrivesTheJobsAfterEveryWakeUp) {
  ussd_job* j = auto_ussd_calloc(w(), spec("*100#", J_BAL));
  ASSERT_NE(j, nullptr);
  const int32_t id = j->send_id;
  h->pass();  // nothing to read: the wait's time passes, then the checks run
  EXPECT_GT(now(), t0);
  EXPECT_EQ(arrived(), std::vector<std::string>{"USSD " + std::to_string(id) + " p1 *100#"});
  for (int i = 0; i < 7; ++i) h->pass();  // 35 s later the reply is overdue
  EXPECT_EQ(jobs(), 0u);
}

}  // namespace
}  // namespace zovezeri::testing
