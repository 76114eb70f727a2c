// Outage reports by mail: lines register through real keepalives, time moves
// on the fake clock, and the recording `php` shows every mail sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "notify/notify.h"
#include "support/script_recorder.h"
#include "support/worker_harness.h"

namespace zovezeri::testing {
namespace {

using Calls = std::vector<std::vector<std::string>>;

std::string keepalive(const std::string& name, const char* gsm, int remain = -2) {
  char buf[512];
  snprintf(buf, sizeof buf,
           "req:1;id:%s;pass:pw;num:;signal:20;gsm_status:%s;voip_status:;voip_state:;"
           "remain_time:%d;imei:;imsi:;iccid:;pro:;",
           name.c_str(), gsm, remain);
  return buf;
}

class ReportsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { php_ = new ScriptRecorder(); }
  static void TearDownTestSuite() { delete php_; }

  // A worker with lines N001..N<count> and the report settings given as
  // assignments to `system` columns.
  void start(int count, const std::string& settings) {
    h_.reset();  // the database's name is per process: drop the old one first
    h_ = std::make_unique<WorkerHarness>("reports");
    std::string rows;
    for (int i = 1; i <= count; ++i) {
      char row[64];
      snprintf(row, sizeof row, "%s(%d,'N%03d','pw')", i > 1 ? "," : "", i, i);
      rows += row;
    }
    if (count > 0) h_->db.exec("insert into mivo (id,name,password) values " + rows);
    h_->db.exec("insert into system set report_mail='ops@example.com', " + settings);
    h_->start();
    t0_ = h_->clock.now();
    php_->clear();
  }
  void ka(const std::string& name, const char* gsm, int remain = -2) {
    h_->deliver(keepalive(name, gsm, remain));
    h_->gateway.drain();
  }
  // Runs the report pass at t0 + `at`; the mails sent since the last check
  // (by the main loop's own passes too), in a fixed order.
  Calls check_at(int at, int force = 0, int expect_rc = 0) {
    h_->clock.set(t0_ + at);
    EXPECT_EQ(report_check(*h_->worker, force), expect_rc) << "at +" << at;
    h_->worker->scripts.reap();
    while (h_->worker->scripts.running() > 0) h_->worker->scripts.reap();
    Calls c = php_->calls();
    std::sort(c.begin(), c.end());
    php_->clear();
    return c;
  }
  static std::vector<std::string> mail(const std::string& subject, const std::string& body) {
    return {"send_mail.php", "ops@example.com", subject, body};
  }

  std::unique_ptr<WorkerHarness> h_;
  int32_t t0_ = 0;
  static ScriptRecorder* php_;
};
ScriptRecorder* ReportsTest::php_ = nullptr;

// Registration and GSM reports: a line overdue by more than the limit is
// listed once per outage; only the keepalive that ends the outage re-arms it.
TEST_F(ReportsTest, OverdueLineListedOncePerOutage) {
  struct Case {
    const char* settings;
    const char* during;  // a keepalive that does not end the outage, or none
    const char* subject;
    const char* header;
  } cases[] = {
      {"email_report_reg_logout_enable=1, email_report_reg_logout_time_limit=10", nullptr,
       "Register of MiVO LOGOUT in SMS Server",
       "Register of MiVO LOGOUT in SMS Server longer than 10 minutes.MiVO ID:"},
      {"email_report_gsm_logout_enable=1, email_report_gsm_logout_time_limit=10", "LOGOUT",
       "GSM of MiVO LOGOUT in SMS Server",
       "GSM of MiVO LOGOUT in SMS Server longer than 10 minutes.MiVO ID:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subject);
    start(2, c.settings);  // N002 never registers
    ka("N001", "LOGIN");
    if (c.during) {
      h_->clock.set(t0_ + 300);
      ka("N001", c.during);
    }
    EXPECT_EQ(check_at(600), Calls{});
    EXPECT_EQ(check_at(601, 1), Calls{mail(c.subject, std::string(c.header) + "N001.")});
    EXPECT_EQ(check_at(700), Calls{});
    if (c.during) {
      h_->clock.set(t0_ + 750);
      ka("N001", c.during);
      EXPECT_EQ(check_at(790), Calls{});
    }
    h_->clock.set(t0_ + 800);
    ka("N001", "LOGIN");
    EXPECT_EQ(check_at(1400), Calls{});
    EXPECT_EQ(check_at(1401, 1), Calls{mail(c.subject, std::string(c.header) + "N001.")});
  }
}

// A line that moved to another instance is that instance's to report while
// it lives; once it is dead, the instance the line left reports it again.
TEST_F(ReportsTest, LineThatMovedToALiveInstanceIsNotReportedHere) {
  const std::string header = "Register of MiVO LOGOUT in SMS Server longer than 10 minutes.MiVO ID:";
  for (const int beat_age : {0, 100}) {
    SCOPED_TRACE(beat_age);
    start(2, "email_report_reg_logout_enable=1, email_report_reg_logout_time_limit=10");
    ka("N001", "LOGIN");
    ka("N002", "LOGIN");
    h_->db.exec("update mivo set instance='other' where id=1");
    h_->db.exec("insert into heartbeat (name,beat) values ('other',unix_timestamp()-" +
                std::to_string(beat_age) + ")");
    EXPECT_EQ(check_at(601, 1),
              Calls{mail("Register of MiVO LOGOUT in SMS Server",
                         header + (beat_age == 0 ? "N002." : "N002,N001."))});
  }
}

TEST_F(ReportsTest, RemainReportUntilTimeComesBack) {
  start(2, "email_report_remain_timeout_enable=1");
  const auto out = mail("Remain Time Out From SMS Server",
                        "Remain Time Out From SMS Server.MiVO ID:N001.");
  ka("N001", "LOGIN", 0);
  ka("N002", "LOGIN", -1);
  EXPECT_EQ(check_at(30), Calls{out});
  ka("N001", "LOGIN", 0);  // still none left: no second mail
  EXPECT_EQ(check_at(60), Calls{});
  ka("N001", "LOGIN", 5);
  EXPECT_EQ(check_at(90), Calls{});
  ka("N001", "LOGIN", 0);
  EXPECT_EQ(check_at(120), Calls{out});
}

TEST_F(ReportsTest, ManyOverdueLinesGoOutInMailsOfAHundred) {
  start(250, "email_report_reg_logout_enable=1, email_report_reg_logout_time_limit=1");
  for (int i = 1; i <= 250; ++i) {
    char name[8];
    snprintf(name, sizeof name, "N%03d", i);
    ka(name, "LOGIN");
  }
  // Names in registry order: the newest record (highest id) first.
  auto body = [](int from, int to) {
    std::string b = "Register of MiVO LOGOUT in SMS Server longer than 1 minutes.MiVO ID:";
    for (int i = from; i >= to; --i) {
      char name[8];
      snprintf(name, sizeof name, "N%03d", i);
      b += (i == from ? "" : ",") + std::string(name);
    }
    return b + ".";
  };
  const char* subject = "Register of MiVO LOGOUT in SMS Server";
  Calls expect = {mail(subject, body(250, 151)), mail(subject, body(150, 51)),
                  mail(subject, body(50, 1))};
  std::sort(expect.begin(), expect.end());
  EXPECT_EQ(check_at(61), expect);
  EXPECT_EQ(check_at(71, 0, -1), Calls{}) << "at most one run every 30 s";
  EXPECT_EQ(check_at(91), Calls{}) << "each line is reported once";
}

TEST_F(ReportsTest, NothingOverdueSendsNothing) {
  start(3,
        "email_report_reg_logout_enable=1, email_report_reg_logout_time_limit=10,"
        "email_report_gsm_logout_enable=1, email_report_gsm_logout_time_limit=10,"
        "email_report_remain_timeout_enable=1");
  // N001 in service; N002 never heard of and N003 never on GSM are not
  // overdue however long ago the start was.
  ka("N001", "LOGIN", 5);
  ka("N003", "LOGOUT", 7);
  EXPECT_EQ(check_at(599), Calls{});
}

TEST_F(ReportsTest, SettingsLoadAndReload) {
  start(0,
        "email_report_gsm_logout_enable=1, email_report_gsm_logout_time_limit=3,"
        "email_report_reg_logout_enable=2, email_report_reg_logout_time_limit=7,"
        "email_report_remain_timeout_enable=1, email_forward_sms_enable=1");
  const ReportSettings& s = h_->worker->report;
  EXPECT_EQ(std::string(s.report_mail), "ops@example.com");
  EXPECT_EQ(s.last_check, t0_);
  EXPECT_EQ((std::vector<int>{s.gsm_logout_enable, s.gsm_logout_limit, s.reg_logout_enable,
                              s.reg_logout_limit, s.remain_timeout_enable, s.forward_sms_enable}),
            (std::vector<int>{1, 180, 2, 420, 1, 1}));

  // A recipient too long for the settings keeps its first 63 characters.
  h_->db.exec("update system set report_mail=repeat('m',80), email_report_reg_logout_time_limit=1");
  ASSERT_EQ(h_->roundtrip("report_init"), "OK");
  EXPECT_EQ(std::string(s.report_mail), std::string(63, 'm'));
  EXPECT_EQ(s.reg_logout_limit, 60);

  // A failed load keeps what was loaded.
  h_->db.exec("update system set email_report_reg_logout_time_limit=9");
  h_->worker->db.fail_hook = [](const char* sql) { return strstr(sql, "report_mail") != nullptr; };
  EXPECT_EQ(report_init(*h_->worker), -1);
  h_->worker->db.fail_hook = nullptr;
  EXPECT_EQ(s.reg_logout_limit, 60);
}

}  // namespace
}  // namespace zovezeri::testing
