// Recharge by card over USSD and through another line: the card picked and
// reserved, the gateway's answers judged (first and second steps, retry with
// the next card), the confirmed recharge with its balance query and
// remain-time commands, and the secondary USSDs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/config.h"
#include "recharge_fixture.h"
#include "ussd/balance.h"
#include "ussd/card_recharge.h"

namespace zovezeri::testing {
namespace {

using Strings = std::vector<std::string>;

// Plan 1 of provider 1: the balance by USSD "*100#" read after "Bal:", limit
// 5, recharge code "*123*<card>#" confirmed by "successful"; the schedule
// does not run it.
class CardRechargeTest : public RechargeTest {
 protected:
  void SetUp() override {
    RechargeTest::SetUp();
    load_plans(plan_sql(""));
  }
  static std::string plan_sql(const std::string& extra_cols, const std::string& extra_vals = "") {
    return "insert into auto_ussd (id,next_time,prov_id,type,auto_ussd,bal_ussd_r,bal_limit,"
           "recharge_ussd,recharge_ok_r" +
           extra_cols + ") values (1,2000000000,1,0,'*100#','Bal:','5','*123*?#','successful'" +
           extra_vals + ")";
  }
  void reload(const std::string& set) {
    h->db.exec("update auto_ussd set " + set);
    ASSERT_EQ(auto_recharge_init(w()), 0);
  }
  void cards(const std::string& values) {
    h->db.exec("insert into recharge_card (id,card,prov_id,used,use_time) values " + values);
  }
  // A low balance pushed by the network starts the recharge.
  void low() { ussn("Bal: 1"); }
  // The jobs in the list, newest first: "type cmd card_id".
  Strings job_list() {
    Strings out;
    for (const ussd_job& j : w().ussd_jobs.auto_ussd_head) {
      out.push_back(std::to_string(j.job_type) + " " + j.cmd + " " + std::to_string(j.card_id));
    }
    return out;
  }
  // The rows of the jobs' replies (not the pushed texts, type 0).
  Strings ussd_rows() {
    Strings out;
    for (const Row& r : h->db.rows("select type,USSD_RETURN,ERROR_MSG,card,recharge_ok from "
                                   "USSD where type<>0 order by id")) {
      std::string s;
      for (const auto& c : r) s += (s.empty() ? "" : "|") + c.value_or("NULL");
      out.push_back(s);
    }
    return out;
  }
};

TEST_F(CardRechargeTest, ConfirmedRechargeUsesTheCardAndAsksTheBalance) {
  cards("(3,'9876',1,0,NULL)");
  reload("remain_set=30");
  low();
  ASSERT_EQ(job_list(), Strings{"2 *123*9876# 3"});
  at(now() + 1);
  EXPECT_EQ(arrived().size(), 1u);
  answer(newest(), "Recharge successful@@@");
  EXPECT_EQ(ussd_rows(), Strings{"2|Recharge successful||9876|1"});
  EXPECT_EQ(card_states(), "3:1");
  // The follow-up balance query (job type 6), and the remaining time set.
  EXPECT_EQ(job_list(), Strings{"6 *100# 0"});
  EXPECT_EQ(cmds(), (Strings{"reset_remain_time", "set_exp_time 30"}));
  // Its good answer is read as the balance after a recharge.
  at(now() + 11);
  arrived();
  answer(newest(), "Bal: 20");
  EXPECT_EQ(h->db.scalar("select bal from mivo where id=1"), "20");
}

TEST_F(CardRechargeTest, FailedTwoStepRechargeRetriesOnceWithTheNextCard) {
  cards("(3,'1111',1,0,NULL),(4,'2222',1,0,NULL),(5,'3333',1,0,NULL)");
  reload("re_step2_enable=1, re_step2_cmd='1', re_step2_ok_r='Confirm'");
  low();
  at(now() + 1);
  arrived();
  // Confirmed for a one-step plan, but this plan waits for its step-2 text.
  answer(newest(), "Recharge successful@@@");
  EXPECT_EQ(ussd_rows(), Strings{"2|Recharge successful||1111|0"});
  EXPECT_EQ(plan().attempts, 1);
  // The next card (never used) is due 10 s after the reply, sent at the
  // first check past that.
  EXPECT_EQ(job_list(), Strings{"2 *123*2222# 4"});
  EXPECT_EQ(card_states(), "3:0,4:2,5:0");
  const int32_t t = now();
  EXPECT_EQ(send_times(t, 12), std::vector<int>{11});
  answer(newest(), "USSDERROR");
  EXPECT_EQ(ussd_rows().back(), "2||USSDERROR|2222|0");
  // No third card.
  EXPECT_EQ(jobs(), 0u);
  EXPECT_EQ(plan().attempts, 0);
  EXPECT_EQ(card_states(), "3:0,4:0,5:0");
}

TEST_F(CardRechargeTest, OnlyTheSecondStepConfirms) {
  cards("(3,'1111',1,0,NULL)");
  reload("re_step2_enable=1, re_step2_cmd='1', re_step2_ok_r='Confirm', recharge_ok_r=''");
  w().cfg.rechargecooldown = 0;  // each case recharges the line again
  struct Case {
    const char* step2_reply;
    const char* card_after;
    const char* row;
    Strings jobs_after;
  } cases[] = {
      {"Done, successful", "3:1", "9|Done, successful||1111|1", {"6 *100# 0"}},
      // An empty confirmation text is in every text, but a failed answer
      // confirms nothing: the card is free again, no balance is asked.
      {"USSDERROR", "3:0", "9||USSDERROR|1111|0", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step2_reply);
    h->db.exec("update recharge_card set used=0");
    h->db.exec("delete from USSD");
    low();
    at(now() + 1);
    arrived();
    answer(newest(), "Press 1 to Confirm");
    EXPECT_EQ(job_list(), Strings{"9 1 3"});
    EXPECT_EQ(card_states(), "3:2");
    // Step 1 is recorded, but not as a confirmed recharge.
    EXPECT_EQ(ussd_rows(), Strings{"2|Press 1 to Confirm||1111|0"});
    const int32_t t = now();
    EXPECT_EQ(send_times(t, 12), std::vector<int>{11});  // after the answered job's pace
    answer(newest(), c.step2_reply);
    EXPECT_EQ(card_states(), c.card_after);
    EXPECT_EQ(ussd_rows().back(), c.row);
    EXPECT_EQ(job_list(), c.jobs_after);
    at(now() + 11);  // the balance query goes out and times out
    at(now() + 40);
    ASSERT_EQ(jobs(), 0u);
  }
  // A step-2 answer without the confirmation frees the card; no retry.
  reload("recharge_ok_r='successful'");
  h->db.exec("update recharge_card set used=0");
  low();
  at(now() + 1);
  arrived();
  answer(newest(), "Press 1 to Confirm");
  at(now() + 11);
  arrived();
  answer(newest(), "Sorry");
  EXPECT_EQ(card_states(), "3:0");
  EXPECT_EQ(ussd_rows().back(), "9|Sorry||1111|0");
  EXPECT_EQ(jobs(), 0u);
}

// Whatever ends a recharge without its confirmation gives the card back at
// once: the second step timing out, a line without an address for it, the
// plan removed meanwhile.
TEST_F(CardRechargeTest, ACardIsFreedOnEveryPathWithoutConfirmation) {
  cards("(3,'1111',1,0,NULL)");
  reload("re_step2_enable=1, re_step2_cmd='1', re_step2_ok_r='Confirm'");
  auto step1_ok = [&] {
    low();
    ASSERT_EQ(card_states(), "3:2");
    at(now() + 1);
    arrived();
    answer(newest(), "Press 1 to Confirm");
  };
  // The second step sent, never answered.
  step1_ok();
  ASSERT_EQ(job_list(), Strings{"9 1 3"});
  at(now() + 11);
  EXPECT_EQ(arrived().size(), 1u);
  at(now() + 30);
  EXPECT_EQ(card_states(), "3:2");
  at(now() + 1);
  EXPECT_EQ(jobs(), 0u);
  EXPECT_EQ(card_states(), "3:0");

  // Step 1 confirmed while the line has no address to send step 2 to.
  ka_line* rec = w().registry.find_by_id(1);
  const int port = rec->port;
  rec->port = 0;
  step1_ok();
  rec->port = port;
  EXPECT_EQ(jobs(), 0u);
  EXPECT_EQ(card_states(), "3:0");
  EXPECT_EQ(log_count("step 2 could not be sent, card 3 freed"), 1);

  // The plan removed while the second step runs.
  step1_ok();
  h->db.exec("delete from auto_ussd");
  ASSERT_EQ(auto_recharge_init(w()), 0);
  at(now() + 11);
  arrived();
  answer(newest(), "Recharge successful");
  EXPECT_EQ(jobs(), 0u);
  EXPECT_EQ(card_states(), "3:0");
  EXPECT_EQ(ussd_rows().back(), "9|Recharge successful||1111|0");
}

// A line has one card recharge at a time, and after a confirmed recharge a
// low reading within the cool-down (the network may not have credited the
// SIM yet) warns nobody and spends no card.
TEST_F(CardRechargeTest, OneCardAtATimeAndACoolDownAfterTheRecharge) {
  cards("(3,'1111',1,0,NULL),(4,'2222',1,0,NULL),(5,'3333',1,0,NULL)");
  reload("send_email='ops@example.com'");
  low();
  low();  // the same report again while the first card is dialled
  EXPECT_EQ(job_list(), Strings{"2 *123*1111# 3"});
  EXPECT_EQ(card_states(), "3:2,4:0,5:0");
  EXPECT_EQ(mails().size(), 2u);
  at(now() + 1);
  arrived();
  answer(newest(), "Recharge successful");
  EXPECT_EQ(card_states(), "3:1,4:0,5:0");
  // The balance asked after the recharge still reads low, and so does a
  // pushed text a little later: stored, but nobody is warned, no card.
  ASSERT_EQ(job_list(), Strings{"6 *100# 0"});
  at(now() + 11);
  arrived();
  answer(newest(), "Bal: 1");
  at(now() + 600);
  keepalive();  // the line stays online meanwhile
  low();
  EXPECT_EQ(jobs(), 0u);
  EXPECT_EQ(card_states(), "3:1,4:0,5:0");
  EXPECT_EQ(h->db.scalar("select bal from mivo where id=1"), "1");
  EXPECT_EQ(mails().size(), 0u);
  EXPECT_EQ(log_count("cool-down"), 1);
  // Past the cool-down a low balance recharges again.
  at(now() + 300);
  keepalive();
  low();
  EXPECT_EQ(job_list(), Strings{"2 *123*2222# 4"});
  EXPECT_EQ(mails().size(), 1u);
  // The cool-down is a setting ($rechargecooldown); 0 switches it off.
  for (const char* off : {"$rechargecooldown='-5';", "$rechargecooldown='0';"}) {
    w().cfg.rechargecooldown = 900;
    ASSERT_TRUE(apply_config_line(w().cfg, off));
    EXPECT_EQ(w().cfg.rechargecooldown, 0) << off;
  }
  at(now() + 1);
  arrived();
  answer(newest(), "Recharge successful");
  at(now() + 11);
  arrived();
  answer(newest(), "Bal: 1");
  EXPECT_EQ(job_list(), Strings{"2 *123*3333# 5"});
}

TEST_F(CardRechargeTest, EmptyConfirmationTextAcceptsAnyAnswerButNotAnError) {
  cards("(3,'1111',1,0,NULL)");
  reload("recharge_ok_r='', recharge_ok_r2='thanks'");
  low();
  at(now() + 1);
  arrived();
  answer(newest(), "USSDERROR");
  EXPECT_EQ(ussd_rows(), Strings{"2||USSDERROR|1111|0"});
  // The single free card is picked again (retry 10 s later).
  EXPECT_EQ(job_list(), Strings{"2 *123*1111# 3"});
  EXPECT_EQ(card_states(), "3:2");
  at(now() + 11);
  arrived();
  answer(newest(), "Whatever the network says");
  EXPECT_EQ(card_states(), "3:1");
  EXPECT_EQ(ussd_rows().back(), "2|Whatever the network says||1111|1");
}

TEST_F(CardRechargeTest, CardOrderAndWhatStopsARecharge) {
  cards(
      "(5,'5555',1,0,'2020-01-01 00:00:00'),(7,'7777',1,0,NULL),(6,'6666',1,0,NULL),"
      "(8,'8888',1,0,'2019-01-01 00:00:00'),(9,'9999',2,0,NULL),(4,'4444',1,1,NULL)");
  const recharge_plan& p = plan();
  auto recharge = [&](int type, int32_t line_id, int32_t recharge_line = 0) {
    return do_recharge(w(), type, line_id, 1, recharge_line, p.recharge_prefix,
                       p.recharge_suffix, p.recharge_ok_r, p.recharge_ok_r2, "", 0);
  };
  // Never-used cards first, lowest id first; then the oldest reservation.
  // (Each job is dropped with its card still reserved, so that the line
  // has no recharge in flight for the next pick.)
  for (int32_t want : {6, 7, 8, 5}) {
    ASSERT_EQ(recharge(0, 1), 0);
    EXPECT_EQ(newest().card_id, want);
    auto_ussd_free(w(), &newest());
  }
  EXPECT_EQ(recharge(0, 1), -1);  // provider 1 has no free card left
  EXPECT_EQ(jobs(), 0u);
  h->db.exec("update recharge_card set used=0 where id=5");
  // A busy line, an unknown line, a recharge through no line.
  h->db.exec("update mivo set voip_state='BUSY' where id=1");
  EXPECT_EQ(recharge(0, 1), -1);
  EXPECT_EQ(recharge(0, 42), -1);
  EXPECT_EQ(recharge(1, 1, 0), -1);
  EXPECT_EQ(recharge(1, 1, 42), -1);
  EXPECT_EQ(recharge(1, 42, 1), -1);
  EXPECT_EQ(recharge(7, 1), 0);  // an unknown type does nothing
  EXPECT_EQ(jobs(), 0u);
  EXPECT_EQ(h->db.scalar("select used from recharge_card where id=5"), "0");
}

TEST_F(CardRechargeTest, ARecordedReplyWhenThePlanIsGone) {
  cards("(3,'1111',1,0,NULL)");
  low();
  at(now() + 1);
  arrived();
  h->db.exec("delete from auto_ussd");
  ASSERT_EQ(auto_recharge_init(w()), 0);
  answer(newest(), "Recharge successful");
  EXPECT_EQ(ussd_rows(), Strings{"2|Recharge successful||1111|0"});
  EXPECT_EQ(card_states(), "3:0");  // nothing can confirm it: free again
  EXPECT_EQ(jobs(), 0u);
}

TEST_F(CardRechargeTest, SecondaryUssdsConfirmedOrUndone) {
  reload(
      "ussd2='*55#', ussd2_ok_match='ok2', ussd22='*66#', ussd22_ok_match='ok22', "
      "disable_callout_when_bal=1, send_sms2='999', send_mail2='ops@example.com', "
      "disable_if_ussd2_undone=1");
  auto secondary = [&] {
    ASSERT_EQ(check_return_msg(w(), "Bal: 20", 0, 1, 1, "L1", 0, 1), 0);
    ASSERT_EQ(job_list(), Strings{"4 *55# 0"});
    at(now() + 1);
    arrived();
  };
  secondary();
  answer(newest(), "ok2 done");
  EXPECT_EQ(job_list(), Strings{"5 *66# 0"});
  at(now() + 11);
  arrived();
  answer(newest(), "ok22 done");
  EXPECT_EQ(cmds(), Strings{"callout_ctl 1"});
  EXPECT_EQ(sms_rows(), Strings{});
  EXPECT_EQ(mails(), std::vector<Strings>{});
  EXPECT_EQ(jobs(), 0u);

  // The first secondary USSD not confirmed.
  w().background.clear();
  secondary();
  answer(newest(), "USSDERROR");
  const std::string note = "ID:L1, Secondary USSD Undone!";
  EXPECT_EQ(sms_rows(), Strings{"999|1|" + note});
  EXPECT_EQ(mails(), (std::vector<Strings>{{"ops@example.com", "Secondary USSD Undone!", note}}));
  EXPECT_EQ(cmds(), Strings{"disable_sim"});
  EXPECT_EQ(jobs(), 0u);
  EXPECT_EQ(h->db.scalar("select group_concat(type order by id) from USSD"), "4,5,4");
}

TEST_F(CardRechargeTest, ScheduledRechargesStartACardRechargeWithoutRetry) {
  cards("(3,'1111',1,0,NULL),(4,'2222',1,0,NULL)");
  // By remaining time: the line has 5 minutes left, the plan's limit is 10.
  reload("recharge_con_type=3, remain_limit=10");
  h->db.exec("update mivo set remain_time=5 where id=1");
  at(t0 + 62);
  ASSERT_EQ(job_list(), Strings{"2 *123*1111# 3"});
  EXPECT_EQ(plan().attempts, 0);
  at(now() + 1);
  arrived();
  answer(newest(), "Sorry");
  EXPECT_EQ(card_states(), "3:0,4:0");
  EXPECT_EQ(jobs(), 0u);  // a scheduled recharge is not retried
  // At a fixed time.
  reload("recharge_con_type=2, fixed_time='01000000', fixed_next_time=0");
  at(now() + 62);
  ASSERT_EQ(jobs(), 1u);
  EXPECT_EQ(newest().job_type, J_RECHARGE_CARD);
  EXPECT_GT(atol(h->db.scalar("select fixed_next_time from auto_ussd").c_str()), now());
}

// Plan 1 recharges line 1 through line 2, which dials "*123*<number>#".
class ViaLineTest : public CardRechargeTest {
 protected:
  std::string seed() override {
    return "insert into mivo (id,name,password,provider,group_id) values (2,'L2','p2',1,0)";
  }
  void SetUp() override {
    CardRechargeTest::SetUp();
    l2 = std::make_unique<GatewayLine>(h->port(), "L2", "p2");
    l2->ka.num = "777";
    h->deliver(l2->keepalive_text(), &l2->peer());
    l2->collect(50);
    reload("recharge_type=1, recharge_ussd1_mivo=2, remain_set=30");
  }
  std::unique_ptr<GatewayLine> l2;
};

TEST_F(ViaLineTest, OneJobPerLowLineAndTheConfirmationAsksThatLinesBalance) {
  low();
  low();
  ASSERT_EQ(job_list(), Strings{"3 *123*555# 0"});
  const ussd_job& j = newest();
  EXPECT_EQ(j.line_id, 2);
  EXPECT_EQ(j.target_line_id, 1);
  EXPECT_EQ(j.target_provider, 1);
  EXPECT_EQ(plan().attempts, 2);
  at(now() + 1);
  const auto got = l2->collect(50);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].substr(got[0].rfind(' ')), " *123*555#");
  l2->send("USSD " + std::to_string(j.send_id) + " Recharge successful");
  h->pass();
  // The balance query goes to the recharged line; its remaining time set.
  ASSERT_EQ(jobs(), 1u);
  EXPECT_EQ(newest().job_type, J_BAL_AFTER_RECHARGE);
  EXPECT_EQ(newest().line_id, 1);
  EXPECT_EQ(cmds(1), (Strings{"reset_remain_time", "set_exp_time 30"}));
  EXPECT_EQ(cmds(2), Strings{});
  EXPECT_EQ(h->db.scalar("select concat(TERMID,'|',type,'|',recharge_ok) from USSD where type=3"), "L2|3|1");
}

TEST_F(ViaLineTest, TwoStepsThroughTheLineAndNoRetry) {
  reload("re_step2_enable=1, re_step2_cmd='1', re_step2_ok_r='Confirm'");
  w().cfg.rechargecooldown = 0;  // the line is recharged again below
  low();
  at(now() + 1);
  l2->collect(50);
  l2->send("USSD " + std::to_string(newest().send_id) + " Press 1 to Confirm");
  h->pass();
  // Step 2 goes out at once, on the dialling line, for the same target.
  ASSERT_EQ(job_list(), Strings{"10 1 0"});
  EXPECT_EQ(newest().target_line_id, 1);
  EXPECT_EQ(newest().line_id, 2);
  EXPECT_EQ(l2->collect(50).size(), 1u);
  l2->send("USSD " + std::to_string(newest().send_id) + " Recharge successful");
  h->pass();
  EXPECT_EQ(job_list(), Strings{"6 *100# 0"});
  EXPECT_EQ(newest().line_id, 1);
  // A failed first step: no retry.
  at(now() + 11);
  at(now() + 40);
  ASSERT_EQ(jobs(), 0u);
  low();
  at(now() + 1);
  l2->collect(50);
  l2->send("USSD " + std::to_string(newest().send_id) + " USSDERROR");
  h->pass();
  EXPECT_EQ(jobs(), 0u);
}

}  // namespace
}  // namespace zovezeri::testing
