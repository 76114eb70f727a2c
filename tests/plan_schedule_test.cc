// The USSD plan schedule: start-up, the 62-s pass over the plans with its
// due rules, balance queries by USSD and by SMS, the balance query after a
// recharge, the daily allowance reset and the fixed-time runs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "ussd/recharge_plans.h"
#include "ussd_fixture.h"

namespace zovezeri::testing {
namespace {

class PlanScheduleTest : public UssdTest {
 protected:
  std::string seed() override { return seed_; }
  void SetUp() override {}  // each test seeds its rows first, then calls Start()
  void Start(const std::string& rows) {
    seed_ = rows;
    UssdTest::SetUp();
  }
  std::string plan_col(int id, const std::string& column) {
    return h->db.scalar("select " + column + " from auto_ussd where id=" + std::to_string(id));
  }
  std::string seed_;
};

TEST_F(PlanScheduleTest, StartUpSpreadsDueIntervalPlansFreesCardsAndLoadsPlans) {
  Start(
      "insert into auto_ussd (id,prov_id,recharge_con_type,next_time) values "
      "(1,1,0,5),(2,1,1,5),(3,1,2,5),(4,1,3,5),(5,1,0,5),(6,1,0,5),(7,1,0,2000000000);\n"
      "update auto_ussd set bal_ussd_r='Bal:', bal_limit='5', recharge_ussd='*123*?#' where id=5;\n"
      "insert into recharge_card (id,prov_id,used) values (1,1,2),(2,1,1),(3,1,0)");
  for (int id : {1, 2, 5, 6}) {
    const long t = atol(plan_col(id, "next_time").c_str());
    EXPECT_GE(t, t0 + 30) << id;
    EXPECT_LE(t, t0 + 329) << id;
  }
  EXPECT_EQ(plan_col(3, "next_time"), "5");
  EXPECT_EQ(plan_col(4, "next_time"), "5");
  EXPECT_EQ(plan_col(7, "next_time"), "2000000000");  // put later: never brought forward
  EXPECT_EQ(h->db.scalar("select group_concat(used order by id) from recharge_card"), "0,1,0");
  EXPECT_EQ(w().plan_schedule.auto_check_time, t0);
  // Plans: rows with balance columns or a recharge schedule, newest loaded at
  // the head.
  std::vector<int> ids, kinds;
  for (const recharge_plan& p : w().recharge_plans.auto_recharge_head) {
    ids.push_back(p.id);
    kinds.push_back(p.kind);
  }
  EXPECT_EQ(ids, (std::vector<int>{5, 4, 3, 2}));
  EXPECT_EQ(kinds, (std::vector<int>{0, 3, 2, 1}));
  const recharge_plan& p5 = w().recharge_plans.auto_recharge_head.front();
  EXPECT_STREQ(p5.bal_chars, "Bal:");
  EXPECT_STREQ(p5.recharge_prefix, "*123*");
  EXPECT_STREQ(p5.recharge_suffix, "#");
}

TEST_F(PlanScheduleTest, CrontimeZeroRunsAtEveryPassAtMostEvery62Seconds) {
  Start(
      "insert into auto_ussd (id,prov_id,type,auto_ussd,crontime,auto_disconnect_after_bal) "
      "values (1,1,0,'*100#',0,1)");
  const int32_t t = t0 + 400;  // past the spread first run
  at(t);
  ASSERT_EQ(jobs(), 1u);
  const ussd_job& j = w().ussd_jobs.auto_ussd_head.front();
  EXPECT_EQ(j.job_type, J_BAL);
  EXPECT_EQ(j.auto_id, 1);
  EXPECT_EQ(j.exit_after, 1);
  EXPECT_EQ(j.line_id, 1);
  EXPECT_EQ(plan_col(1, "next_time"), std::to_string(t));
  EXPECT_NE(plan_col(1, "last_time"), "");
  // A wake-up 30 s later sends the job (the job checks run at every wake-up)
  // but does not walk the plans again.
  at(t + 30);
  EXPECT_EQ(arrived().size(), 1u);
  EXPECT_EQ(jobs(), 1u);
  at(t + 61);
  EXPECT_EQ(jobs(), 0u);  // timed out, 31 s after its send
  EXPECT_EQ(w().plan_schedule.auto_check_time, t);
  // Stepping every second: a pass at +62, +124, +186, each job out a second
  // after it was made.
  std::vector<int> sent = send_times(t + 61, 130);
  EXPECT_EQ(sent, (std::vector<int>{2, 64, 126}));
}

TEST_F(PlanScheduleTest, DueRulesProvidersGroupsAndLineStates) {
  Start(
      "insert into mivo (id,name,password,provider,alive,gsm_status,host,port) values "
      "(2,'L2','p2',1,0,'LOGIN','127.0.0.1',9),(3,'L3','p3',1,1,'LOGOUT','127.0.0.1',9);\n"
      "insert into auto_ussd (id,prov_id,group_id,type,auto_ussd,crontime,recharge_con_type,"
      "next_time,fixed_next_time) values "
      "(1,1,0,2,'*1#',10,0,0,0),"       // due once its spread first run passed
      "(2,1,7,0,'*2#',10,5,0,0),"       // another group
      "(3,2,0,0,'*3#',10,5,0,0),"       // another provider
      "(4,1,0,0,'*4#',10,7,0,0),"       // any other kind: due at every pass
      "(5,1,0,0,'*5#',10,2,0,2000000000)");  // fixed time ahead: not due
  const int32_t t = t0 + 62;
  at(t);
  std::vector<std::string> cmds;
  for (const ussd_job& j : w().ussd_jobs.auto_ussd_head) cmds.push_back(j.cmd);
  EXPECT_EQ(cmds, std::vector<std::string>{"*4#"});
  EXPECT_EQ(plan_col(4, "next_time"), std::to_string(t + 600));
  EXPECT_NE(plan_col(2, "last_time"), "");  // due, though no line is in its group
  EXPECT_EQ(plan_col(5, "last_time"), "");
  at(t + 400);
  cmds.clear();
  for (const ussd_job& j : w().ussd_jobs.auto_ussd_head) {
    if (j.sent_at == 0) cmds.push_back(j.cmd);  // made by this pass
  }
  EXPECT_EQ(cmds, (std::vector<std::string>{"*4#", "*1#"}));  // newest first
}

TEST_F(PlanScheduleTest, BalanceBySmsQueuesATypeFourMessage) {
  Start(
      "insert into auto_ussd (id,prov_id,type,auto_sms_num,auto_sms_msg,crontime,"
      "recharge_con_type) values (1,1,1,'55''5\\\\','BAL\\'?',60,9),"
      "(2,1,-1,'666','saldo',60,9),(3,1,1,'','empty number',60,9)");
  const int32_t t = t0 + 62;
  at(t);
  EXPECT_EQ(jobs(), 0u);
  auto rows = h->db.rows(
      "select type,msg,crontime,tel,mivoid,prov,resend,`over` from message order by id");
  ASSERT_EQ(rows.size(), 2u);
  const std::string ct = std::to_string(t);
  EXPECT_EQ(rows[0], (Row{"4", "BAL'?", ct, "55'5\\", "1", "1", "0", "0"}));
  EXPECT_EQ(rows[1], (Row{"4", "saldo", ct, "666", "1", "1", "0", "0"}));
  EXPECT_EQ(plan_col(1, "next_time"), std::to_string(t + 3600));
}

TEST_F(PlanScheduleTest, BalanceQueryAfterARecharge) {
  Start(
      "insert into auto_ussd (id,prov_id,group_id,type,auto_ussd,auto_sms_num,auto_sms_msg,"
      "bal_delay,auto_disconnect_after_bal,recharge_con_type,next_time) values "
      "(4,1,3,0,'*100#','555','BAL',45,1,0,2000000000)");
  add_bal_cmd(w(), 2, 1);  // not a line of provider 2
  EXPECT_EQ(jobs(), 0u);
  add_bal_cmd(w(), 1, 1);
  ASSERT_EQ(jobs(), 1u);
  const ussd_job& j = w().ussd_jobs.auto_ussd_head.front();
  EXPECT_EQ(j.job_type, J_BAL_AFTER_RECHARGE);
  EXPECT_EQ(j.due_at, now() + 45);
  EXPECT_EQ(j.auto_id, 4);
  EXPECT_EQ(j.group_id, 3);
  EXPECT_EQ(j.exit_after, 1);
  EXPECT_STREQ(j.cmd, "*100#");

  h->db.exec("update auto_ussd set type=1");
  EXPECT_FALSE(w().registry.find_by_id(1)->bal_sms_pending);
  add_bal_cmd(w(), 1, 1);
  EXPECT_EQ(jobs(), 1u);
  EXPECT_TRUE(w().registry.find_by_id(1)->bal_sms_pending);
  EXPECT_EQ(h->db.scalar("select concat(msg,'/',tel,'/',crontime-" + std::to_string(now()) +
                         ") from message"),
            "BAL/555/45");
}

TEST_F(PlanScheduleTest, RechargeCommandMakesOverduePlansDue) {
  Start("insert into auto_ussd (id,prov_id,recharge_con_type,bal_ussd_r,bal_limit) values "
        "(1,1,0,'Bal:','5'),(2,1,2,'','')");
  h->db.exec("update auto_ussd set next_time=5 where id=1");
  h->db.exec("update auto_ussd set next_time=2000000000, bal_ussd_r='x' where id=2");
  h->clock.advance(7);
  EXPECT_EQ(h->roundtrip("recharge"), "OK");
  EXPECT_EQ(plan_col(1, "next_time"), std::to_string(now()));
  EXPECT_EQ(plan_col(2, "next_time"), "2000000000");
  EXPECT_EQ(w().recharge_plans.auto_recharge_head.size(), 2u);
}

// The allowances come back at a start on a new day and at each midnight
// (UTC), once, with or without a `system` row: where the table is empty a
// row with the defaults (id 1) is made; a row the web interface made is
// used as it is. A restart on the day of the last reset resets nothing.
TEST_F(PlanScheduleTest, DailyAllowancesComeBackAtAStartOnANewDayAndAtMidnightUtc) {
  const int32_t day = FakeClock().now() / 86400;  // the fake clock starts mid-day
  const std::string today = std::to_string(day), yesterday = std::to_string(day - 1);
  auto remain = [&] { return h->db.scalar("select remain_count_d from mivo where id=1"); };
  auto marks = [&] {
    return h->db.scalar("select group_concat(concat(id,':',this_day)) from `system`");
  };
  struct Case {
    std::string system;  // the rows before the start
    const char* at_start;
    std::string mark;  // the rows after the start
  } cases[] = {
      {"", "10", "1:" + today},
      {"insert into `system` (id,this_day) values (1," + yesterday + ")", "10", "1:" + today},
      {"insert into `system` (id,this_day) values (7," + yesterday + ")", "10", "7:" + today},
      {"insert into `system` (id,this_day) values (1," + today + ")", "3", "1:" + today},
  };
  const int32_t midnight = (day + 1) * 86400;
  for (const Case& c : cases) {
    Start(c.system);
    at(t0);
    EXPECT_EQ(remain(), c.at_start) << c.system;
    EXPECT_EQ(marks(), c.mark) << c.system;
    h->db.exec("update mivo set remain_count_d=2");
    at(midnight - 1);
    EXPECT_EQ(remain(), "2") << c.system;
    at(midnight);
    EXPECT_EQ(remain(), "10") << c.system;
    EXPECT_EQ(marks(), c.mark.substr(0, 2) + std::to_string(day + 1)) << c.system;
  }
  // A restart later that day reads the day back and resets nothing.
  h->db.exec("update mivo set remain_count_d=2");
  Worker restarted(h->cfg, h->clock);
  ASSERT_EQ(restarted.db.db_init(), 0);
  remain_count_day_check(restarted, midnight + 3600);
  at(midnight + 3600);
  EXPECT_EQ(remain(), "2");
}

// The stored time is the schedule. A pass sees a plan's time; the web
// interface then puts it later: nothing runs at the old time, the new time
// stays as written, and the plan runs once when that time has come.
TEST_F(PlanScheduleTest, APlanPutLaterRunsOnlyAtItsNewTime) {
  const int32_t due = FakeClock().now() + 1000;
  struct Case {
    int plan;
    const char* column;  // the time the web interface moves
    int32_t later;
    const char* tel;  // of the SMS a run queues
  } cases[] = {
      {1, "next_time", 3600, "555"},         // a balance query by SMS, every hour
      {2, "fixed_next_time", 86400, "888"},  // a monthly recharge by SMS
  };
  Start("insert into auto_ussd (id,prov_id,type,auto_sms_num,auto_sms_msg,crontime,"
        "recharge_con_type,next_time) values (1,1,1,'555','BAL',60,0," + std::to_string(due) +
        ");\n"
        "insert into auto_ussd (id,prov_id,recharge_con_type,fixed_time,fixed_next_time,"
        "recharge_type,recharge_ussd,recharge_sms_num,crontime) values (2,1,2,'01030000'," +
        std::to_string(due) + ",2,'RC ?','888',60);\n"
        "insert into recharge_card (id,card,prov_id) values (1,'1111',1),(2,'2222',1)");
  auto sms = [&](const Case& c) {
    return h->db.count("message", std::string("tel='") + c.tel + "'");
  };
  at(t0 + 62);  // the pass sees both times
  for (const Case& c : cases) {
    h->db.exec("update auto_ussd set " + std::string(c.column) + "=" +
               std::to_string(due + c.later) + " where id=" + std::to_string(c.plan));
  }
  at(due + 10);
  for (const Case& c : cases) {
    EXPECT_EQ(sms(c), 0) << c.column;
    EXPECT_EQ(plan_col(c.plan, c.column), std::to_string(due + c.later)) << c.column;
  }
  EXPECT_EQ(h->db.count("recharge_card", "used!=0"), 0);
  for (const Case& c : cases) {
    at(due + c.later + 5);
    EXPECT_EQ(sms(c), 1) << c.column;
    EXPECT_NE(plan_col(c.plan, c.column), std::to_string(due + c.later)) << c.column;
  }
  EXPECT_EQ(h->db.count("recharge_card", "used!=0"), 1);
}

class FixedTimeTest : public PlanScheduleTest {
 protected:
  void SetUp() override {
    old_tz_ = getenv("TZ") != nullptr ? getenv("TZ") : "";
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    if (old_tz_.empty()) {
      unsetenv("TZ");
    } else {
      setenv("TZ", old_tz_.c_str(), 1);
    }
    tzset();
  }
  static int32_t utc(int y, int mon, int d, int h, int m = 0) {
    tm t{};
    t.tm_year = y - 1900;
    t.tm_mon = mon - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = m;
    return static_cast<int32_t>(timegm(&t));
  }
  std::string old_tz_;
};

TEST_F(FixedTimeTest, MonthlyAndTimeOfDayForms) {
  Start("insert into auto_ussd (id,prov_id,recharge_con_type,fixed_time,fixed_next_time) values "
        "(1,1,2,'31120000',0),(2,1,2,'x',77)");
  struct Case {
    int32_t now;
    const char* fixed;
    int32_t next;
  } cases[] = {
      // Day 31 of a 30-day month is the first of the next month.
      {utc(2027, 4, 10, 0), "31120000", utc(2027, 5, 1, 12)},
      {utc(2027, 4, 10, 11), "10120000", utc(2027, 4, 10, 12)},
      {utc(2027, 4, 10, 13), "10120000", utc(2027, 5, 10, 12)},
      {utc(2027, 4, 20, 0), "10120000", utc(2027, 5, 10, 12)},
      {utc(2027, 12, 20, 0), "05063000", utc(2028, 1, 5, 6, 30)},
  };
  for (const Case& c : cases) {
    h->clock.set(c.now);
    update_next_fixed_time(w(), 1, c.fixed);
    EXPECT_EQ(plan_col(1, "fixed_next_time"), std::to_string(c.next)) << c.fixed;
  }
  // The other readable forms are a time of day, computed by the database.
  for (const char* tod : {"12:00:00", "7:30", "23:59:59"}) {
    update_next_fixed_time(w(), 1, tod);
    const std::string q = std::string("\"") + tod + "\"";
    EXPECT_EQ(plan_col(1, "fixed_next_time"),
              h->db.scalar("select if(ADDTIME(TIMESTAMP(CURDATE()), " + q +
                           ")>now(), UNIX_TIMESTAMP(ADDTIME(TIMESTAMP(CURDATE()), " + q +
                           ")), UNIX_TIMESTAMP(ADDTIME(TIMESTAMP(CURDATE(), 240000), " + q +
                           ")))"))
        << tod;
  }
  // A quote in the column cannot change the statement.
  h->db.exec("update auto_ussd set fixed_next_time=55 where id=1");
  update_next_fixed_time(w(), 1, "1:00\"), fixed_time=(\"x");
  EXPECT_EQ(plan_col(1, "fixed_time"), "31120000");
  EXPECT_EQ(plan_col(2, "fixed_next_time"), "77");
}

TEST_F(FixedTimeTest, AFixedTimeRunMovesItsNextTime) {
  Start("insert into auto_ussd (id,prov_id,recharge_con_type,fixed_time,fixed_next_time,"
        "crontime) values (1,1,2,'31120000',0,5)");
  const int32_t t = utc(2027, 4, 10, 0);
  at(t);
  EXPECT_EQ(plan_col(1, "fixed_next_time"), std::to_string(utc(2027, 5, 1, 12)));
  EXPECT_EQ(plan_col(1, "next_time"), std::to_string(t + 300));
  EXPECT_EQ(jobs(), 0u);
  at(t + 62);  // not due again before its fixed time
  EXPECT_EQ(plan_col(1, "next_time"), std::to_string(t + 300));
}

// A fixed-time plan whose time cannot be read (the column's default is
// empty) is never due: no recharge at any pass, and the log names it once.
TEST_F(FixedTimeTest, AnUnreadableFixedTimeIsNotScheduled) {
  Start(
      "insert into auto_ussd (id,prov_id,recharge_con_type,fixed_time,fixed_next_time,"
      "recharge_ussd,recharge_ok_r) values "
      "(1,1,2,'',0,'*123*?#','ok'),(2,1,2,'25:00',0,'*123*?#','ok'),"
      "(3,1,2,'00120000',0,'*123*?#','ok'),(4,1,2,'1200',0,'*123*?#','ok');\n"
      "insert into recharge_card (id,card,prov_id) values (1,'1111',1),(2,'2222',1),"
      "(3,'3333',1)");
  for (int pass = 1; pass <= 3; ++pass) {
    at(t0 + 62 * pass);
    EXPECT_EQ(jobs(), 0u) << pass;
  }
  EXPECT_EQ(h->db.scalar("select group_concat(used) from recharge_card"), "0,0,0");
  EXPECT_EQ(h->db.scalar("select group_concat(fixed_next_time) from auto_ussd"), "0,0,0,0");
  for (const char* plan : {"plan 1: fixed time ''", "plan 2: fixed time '25:00'",
                           "plan 3: fixed time '00120000'", "plan 4: fixed time '1200'"}) {
    EXPECT_EQ(log_count(plan), 1) << plan;
  }
  // Once its time is readable the plan runs, and its next time moves on.
  h->db.exec("update auto_ussd set fixed_time='12:00' where id=1");
  at(t0 + 62 * 4);
  EXPECT_EQ(jobs(), 1u);
  EXPECT_NE(plan_col(1, "fixed_next_time"), "0");
}

}  // namespace
}  // namespace zovezeri::testing
