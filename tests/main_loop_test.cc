// The main loop's timing, moved by the fake clock: the first wait is 2 s,
// every later one at most 5 s; the scheduler is due 60 s after start, then
// every 30 s, or at once after a dispatch that asks for it; the send-engine
// start timer fires once, more than 35 s after the first tail datagram.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "core/dispatcher.h"
#include "core/main_loop.h"
#include "core/worker.h"
#include "support/worker_harness.h"

namespace zovezeri::testing {
namespace {

TEST(LoopTiming, SchedulerDue) {
  struct Case {
    int32_t now;
    int32_t last_run;
    int interval;
    int flag;
    bool due;
    int32_t next_due = 0;
    bool job_queued = false;
  } cases[] = {
      {1000, 1000, 60, 0, false},  // just ran
      {1059, 1000, 60, 0, false},
      {1060, 1000, 60, 0, true},   // interval passed
      {1029, 1000, 30, 0, false},
      {1030, 1000, 30, 0, true},
      {1001, 1000, 30, 1, true},   // CRON / CRON2
      {1001, 1000, 30, -1, true},  // failed read
      // RECEIVE: only when it queued a job, or when the next job's time has
      // come and the last run is at least a second old.
      {1001, 1000, 30, kMaybeDue, false, 3600 + 1000},
      {1001, 1000, 30, kMaybeDue, true, 3600 + 1000, true},
      {1001, 1000, 30, kMaybeDue, true, 1001},
      {1000, 1000, 30, kMaybeDue, false, 1000},
      {1030, 1000, 30, kMaybeDue, true, 3600 + 1000},  // the periodic run
  };
  for (const Case& c : cases) {
    LoopTiming t;
    t.last_run = c.last_run;
    t.interval = c.interval;
    t.flag = c.flag;
    t.next_due = c.next_due;
    EXPECT_EQ(scheduler_due(t, c.now, c.job_queued), c.due)
        << c.now << " " << c.interval << " " << c.flag << " " << c.next_due;
  }
  EXPECT_EQ(wait_after_scheduler(0), 0);
  EXPECT_EQ(wait_after_scheduler(3), 3);
  EXPECT_EQ(wait_after_scheduler(60), 5);
}

TEST(SendEngineTimer, FiresOnceAfter35Seconds) {
  SendEngineTimer t;
  EXPECT_FALSE(t.tick(100));  // started
  EXPECT_FALSE(t.tick(135));
  EXPECT_TRUE(t.tick(136));
  EXPECT_FALSE(t.tick(1000));
  EXPECT_EQ(t.state, SendEngineTimer::kDone);

  // A periodic pass fires it as a datagram would, but never starts it.
  SendEngineTimer p;
  EXPECT_FALSE(p.due(100));
  EXPECT_EQ(p.state, SendEngineTimer::kNotStarted);
  EXPECT_FALSE(p.tick(100));
  EXPECT_FALSE(p.due(135));
  EXPECT_TRUE(p.due(136));
  EXPECT_FALSE(p.tick(137));
  EXPECT_FALSE(p.due(1000));
}

// A worker whose port is taken (a running server holds it) changes no row:
// the cards that server reserved and its lines' state stay as they are.
TEST(WorkerStart, PortTakenChangesNoRow) {
  WorkerHarness running("porttaken");
  running.start();
  running.db.exec("insert into recharge_card (card,used) values ('111',2)");
  running.db.exec(
      "insert into mivo (id,name,password,alive,gsm_status) values (1,'L1','p1',1,'LOGIN')");
  const std::string lines_before = running.db.scalar("select concat(alive,gsm_status) from mivo");
  ASSERT_EQ(lines_before, "1LOGIN");

  Config cfg = running.cfg;
  cfg.phpport = running.port();
  FakeClock clock;
  Worker second(cfg, clock);
  EXPECT_EQ(worker_start(second), -1);
  EXPECT_EQ(running.db.scalar("select used from recharge_card"), "2");
  EXPECT_EQ(running.db.scalar("select concat(alive,gsm_status) from mivo"), lines_before);
}

class MainLoopTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    h_ = new WorkerHarness("mainloop");
    h_->start();
  }
  static void TearDownTestSuite() { delete h_; }
  static WorkerHarness* h_;
};
WorkerHarness* MainLoopTest::h_ = nullptr;

TEST_F(MainLoopTest, WaitsTwoSecondsFirstThenAtMostFive) {
  const int32_t start = h_->clock.now();
  for (int i = 0; i < 20; ++i) ASSERT_EQ(h_->pass(), 0);
  const auto& waits = h_->clock.waits;
  ASSERT_EQ(waits.size(), 20u);
  EXPECT_EQ(waits[0], 2);
  EXPECT_TRUE(std::all_of(waits.begin() + 1, waits.end(), [](long w) { return w <= 5 && w >= 0; }));
  // Idle: the loop wakes every 5 s; 2 + 19 * 5 seconds have passed.
  EXPECT_EQ(h_->clock.now() - start, 2 + 19 * 5);
}

TEST_F(MainLoopTest, SchedulerRunsAfterCronAndEvery30Seconds) {
  h_->gateway.drain();
  auto r = h_->roundtrip("CRON");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "OK");
  EXPECT_EQ(h_->loop->timing().flag, 1);
  EXPECT_EQ(h_->loop->timing().last_run, h_->clock.now());
  // The flag stays until a datagram with result 0 arrives.
  h_->roundtrip("REMAIN:1;");
  EXPECT_EQ(h_->loop->timing().flag, 0);
  const int32_t ran = h_->loop->timing().last_run;
  h_->pass();  // 5 s idle: not due yet
  EXPECT_EQ(h_->loop->timing().last_run, ran);
  for (int i = 0; i < 6; ++i) h_->pass();  // 30 s later it is due
  EXPECT_GT(h_->loop->timing().last_run, ran);
  EXPECT_LE(h_->loop->timing().last_run - ran, 35);
}

// A stream of received SMS with no job due starts no scheduler statement:
// nothing new can be due.
TEST_F(MainLoopTest, ReceivedSmsWithoutDueJobsRunNoScheduler) {
  h_->db.exec("insert into mivo (id,name,password) values (1,'L1','p1')");
  h_->roundtrip("mivo");
  h_->roundtrip("req:1;id:L1;pass:p1;num:5;signal:9;gsm_status:LOGIN;");
  h_->pass();  // the run after the reload's dispatch
  int scheduler_statements = 0;
  h_->worker->db.fail_hook = [&](const char* sql) {
    if (strstr(sql, "from message") != nullptr || strstr(sql, "update message") != nullptr)
      ++scheduler_statements;
    return false;
  };
  const int32_t start = h_->clock.now();
  for (int i = 0; i < 1000; ++i) {
    const std::string n = std::to_string(i);
    ASSERT_EQ(h_->roundtrip("RECEIVE:" + n + ";id:L1;password:p1;srcnum:+1555" + n + ";msg:hi"),
              "RECEIVE " + n + " OK");
  }
  ASSERT_LT(h_->clock.now() - start, 30);  // no periodic run fell in between
  EXPECT_EQ(scheduler_statements, 0);
  EXPECT_EQ(h_->db.count("receive"), 1000);
  h_->worker->db.fail_hook = nullptr;
}

}  // namespace
}  // namespace zovezeri::testing
