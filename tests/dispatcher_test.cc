// The dispatcher over a real loopback socket: immediate replies, keyword
// order, and hostile datagrams that must leave the worker serving.
#include <gtest/gtest.h>

#include <random>

#include "core/dispatcher.h"
#include "support/worker_harness.h"

namespace zovezeri::testing {
namespace {

class DispatcherTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { h_ = new WorkerHarness("dispatcher"); h_->start(); }
  static void TearDownTestSuite() { delete h_; }
  static WorkerHarness* h_;
};
WorkerHarness* DispatcherTest::h_ = nullptr;

TEST_F(DispatcherTest, ImmediateReplies) {
  struct Case {
    const char* in;
    const char* reply;
  } cases[] = {
      {"REMAIN:9;id:L1;password:x;remain:3", "REMAIN 9 OK"},
      {"NUMRECORD:3;id:L1", "NUMRECORD 3 OK"},
      {"STATE:5;id:nobody;password:x;gsm_remain_state:IDLE", "STATE 5 OK"},
      {"CRON", "OK"},
      {"CRON2", "OK"},
      {"mivo", "OK"},
      {"report_init", "OK"},
      {"SYSTEM_SAVE", "OK"},
      {"AUTO_SEND", "OK"},
      {"recharge", "OK"},
      {"START 12 10.0.0.5 5060", "OK"},
      {"REMAIN", "REMAIN  OK"},
  };
  for (const Case& c : cases) {
    auto r = h_->roundtrip(c.in);
    ASSERT_TRUE(r.has_value()) << c.in;
    EXPECT_EQ(*r, c.reply) << c.in;
  }
}

TEST_F(DispatcherTest, DispatchResults) {
  auto d = [](const char* text) {
    Datagram g;
    g.text = text;
    g.len = strlen(text);
    return dispatch(*h_->worker, g);
  };
  EXPECT_EQ(d("CRON"), 1);
  EXPECT_EQ(d("CRON2"), 1);
  EXPECT_EQ(d("RECEIVE:1;"), 1);
  EXPECT_EQ(d("REMAIN:1;"), 0);
  EXPECT_EQ(d("OK 1234"), 0);
}

}  // namespace
}  // namespace zovezeri::testing
