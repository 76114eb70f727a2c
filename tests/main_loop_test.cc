// The main loop's timing, moved by the fake clock: the first wait is 2 s,
// every later one at most 5 s; the scheduler is due 60 s after start, then
// every 30 s, or at once after a dispatch that asks for it; the send-engine
// start timer fires once, more than 35 s after the first tail datagram.
#include <gtest/gtest.h>

#include <algorithm>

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
  } cases[] = {
      {1000, 1000, 60, 0, false},  // just ran
      {1059, 1000, 60, 0, false},
      {1060, 1000, 60, 0, true},   // interval passed
      {1029, 1000, 30, 0, false},
      {1030, 1000, 30, 0, true},
      {1001, 1000, 30, 1, true},   // RECEIVE / CRON / CRON2
      {1001, 1000, 30, -1, true},  // failed read
  };
  for (const Case& c : cases) {
    LoopTiming t;
    t.last_run = c.last_run;
    t.interval = c.interval;
    t.flag = c.flag;
    EXPECT_EQ(scheduler_due(t, c.now), c.due) << c.now << " " << c.interval << " " << c.flag;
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

}  // namespace
}  // namespace zovezeri::testing
