// Background commands: queued for a line by number, sent to the address of
// its last keepalive, resent until the line acknowledges the send id, three
// transmissions at most.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "lines/background_cmd.h"
#include "support/gateway_line.h"
#include "support/worker_harness.h"

namespace zovezeri::testing {
namespace {

// Line 1 (L1/p1) has sent a keepalive; line 2 (L2/p2) never has.
class BackgroundCmdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    h = std::make_unique<WorkerHarness>("background");
    h->db.exec("insert into mivo (id,name,password) values (1,'L1','p1'),(2,'L2','p2')");
    h->start();
    line = std::make_unique<GatewayLine>(h->port(), "L1", "p1");
    h->deliver(line->keepalive_text(), &line->peer());
    line->collect(50);
    line->received.clear();
  }

  Worker& w() { return *h->worker; }
  // Datagrams that reached the line by now (a loopback send is immediate).
  std::vector<std::string> arrived() { return line->collect(0); }
  // Acknowledges with `text` from the harness's own peer, through the
  // dispatcher.
  void ack(const std::string& text) { h->deliver(text); }

  std::unique_ptr<WorkerHarness> h;
  std::unique_ptr<GatewayLine> line;
};

TEST_F(BackgroundCmdTest, QueuedCommandsAreFormattedAndSentAtOnce) {
  const std::string long_arg(400, '7');
  struct Case {
    const char* cmd;
    const char* arg;
    std::string text;  // with "%d" for the send id
  } cases[] = {
      {"status_flag", "0", "status_flag %d 0 p1"},
      {"disable_sim", nullptr, "disable_sim %d p1"},
      {"set_exp_time", "1893456000", "set_exp_time %d 1893456000 p1"},
      {"set_num", long_arg.c_str(), "set_num %d " + long_arg + " p1"},
  };
  std::vector<int32_t> ids;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmd);
    ASSERT_EQ(background_cmd_calloc(w(), 1, c.cmd, c.arg, 0), 0);
    const background_cmd& b = w().background.front();  // the newest is at the head
    EXPECT_GE(b.send_id, 0);
    EXPECT_LE(b.send_id, RAND_MAX);
    ids.push_back(b.send_id);
    char want[1024];
    snprintf(want, sizeof want, c.text.c_str(), b.send_id);
    const std::string expect = std::string(want).substr(0, 319);  // a command holds 319 bytes
    auto got = arrived();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], expect);
    EXPECT_EQ(b.text_len, static_cast<int32_t>(expect.size()));
    EXPECT_EQ(b.line_id, 1);
    EXPECT_STREQ(b.name, "L1");
    EXPECT_EQ(b.tries_left, 2);
    EXPECT_EQ(b.last_send, h->clock.now());
    EXPECT_EQ(b.interval, 5);
  }
  EXPECT_EQ(w().background.size(), 4u);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end());

  // A number without a line record: nothing is queued.
  EXPECT_EQ(background_cmd_calloc(w(), 99, "status_flag", "1", 0), -1);
  EXPECT_EQ(w().background.size(), 4u);
}

TEST_F(BackgroundCmdTest, DelayResendsAndThreeTransmissions) {
  struct Case {
    int delay;
    std::vector<int> sent_at;  // seconds after queuing
    int gone_at;
  } cases[] = {
      {0, {0, 6, 12}, 18},
      {10, {11, 17, 23}, 29},
      {1, {2, 8, 14}, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.delay);
    w().background.clear();
    const int32_t t0 = h->clock.now();
    ASSERT_EQ(background_cmd_calloc(w(), 1, "callout_ctl", "0", c.delay), 0);
    std::vector<int> sent;
    std::string text;
    int gone = -1;
    for (int t = 0; t <= 40 && gone < 0; ++t) {
      h->clock.set(t0 + t);
      if (t > 0) background_cmd_check(w(), t0 + t);
      for (const std::string& d : arrived()) {
        sent.push_back(t);
        if (text.empty()) text = d;
        EXPECT_EQ(d, text);  // every transmission is the same datagram
      }
      if (w().background.empty()) gone = t;
    }
    EXPECT_EQ(sent, c.sent_at);
    EXPECT_EQ(gone, c.gone_at);
    h->clock.advance(100);
  }
}

TEST_F(BackgroundCmdTest, AcknowledgementBySecondWordThroughTheDispatcher) {
  // Two pending commands with the same send id: the newer one (at the head)
  // goes first.
  ASSERT_EQ(background_cmd_calloc(w(), 1, "callout_ctl", "0", 10), 0);
  ASSERT_EQ(background_cmd_calloc(w(), 1, "disable_sim", nullptr, 10), 0);
  for (background_cmd& b : w().background) b.send_id = 77;

  struct Case {
    const char* text;
    std::vector<std::string> left;  // commands still pending, head first
  } cases[] = {
      {"status_flag77 OK", {"disable_sim", "callout_ctl"}},
      {" 77 OK", {"disable_sim", "callout_ctl"}},
      {"OK", {"disable_sim", "callout_ctl"}},
      {"status_flag 78 OK", {"disable_sim", "callout_ctl"}},
      {"status_flag 77 OK", {"callout_ctl"}},
      {"anything\t  77", {}},
      {"status_flag 77 OK", {}},
  };
  for (const Case& c : cases) {
    ack(c.text);
    std::vector<std::string> left;
    for (const background_cmd& b : w().background) {
      left.push_back(std::string(b.text).substr(0, std::string(b.text).find(' ')));
    }
    EXPECT_EQ(left, c.left) << c.text;
  }
}

TEST_F(BackgroundCmdTest, AFloodOfKeepalivesLeavesOnePendingSwitchCommand) {
  // The server's switch is off; every keepalive reports it on and asks for
  // "status_flag 1" again.
  line->ka.disable_status = 1;
  w().disable_status = 0;
  for (int i = 0; i < 1000; ++i) h->deliver(line->keepalive_text(), &line->peer());
  ASSERT_EQ(w().background.size(), 1u);
  const background_cmd& b = w().background.front();
  EXPECT_EQ(b.cmd, "status_flag");
  EXPECT_EQ(b.tries_left, 3);  // renewed by the latest keepalive
  std::vector<std::string> commands;
  for (const std::string& d : line->collect(50)) {
    if (GatewayLine::is_background_cmd(d)) commands.push_back(d);
  }
  // Only the first request went out at once; renewals wait for the resend.
  EXPECT_EQ(commands.size(), 1u);
  EXPECT_EQ(GatewayLine::send_id_of(commands[0]), b.send_id);

  // Another argument, or another line, is another command.
  ASSERT_EQ(background_cmd_calloc(w(), 1, "status_flag", "0", 0), 0);
  EXPECT_EQ(w().background.size(), 2u);
}

TEST_F(BackgroundCmdTest, AnAcknowledgementPast32BitsNamesNoCommand) {
  ASSERT_EQ(background_cmd_calloc(w(), 1, "callout_ctl", "0", 10), 0);
  w().background.front().send_id = 1234;
  ack("callout_ctl 4294968530 OK");  // 1234 + 2^32
  ack("callout_ctl 99999999999999999999 OK");
  EXPECT_EQ(w().background.size(), 1u);
  ack("callout_ctl 1234 OK");
  EXPECT_TRUE(w().background.empty());
}

TEST_F(BackgroundCmdTest, AnAcknowledgedCommandIsNotSentAgain) {
  line->auto_ack = true;
  ASSERT_EQ(background_cmd_calloc(w(), 1, "reset_remain_time", nullptr, 0), 0);
  EXPECT_EQ(line->collect().size(), 1u);  // acknowledged on arrival
  h->pass();
  EXPECT_TRUE(w().background.empty());
  for (int i = 0; i < 6; ++i) h->pass();  // 30 s of fake time
  EXPECT_TRUE(line->collect(20).empty());

  // Unacknowledged, the main loop resends it twice and drops it.
  line->auto_ack = false;
  ASSERT_EQ(background_cmd_calloc(w(), 1, "reset_remain_time", nullptr, 0), 0);
  for (int i = 0; i < 8; ++i) h->pass();
  EXPECT_EQ(line->collect(20).size(), 3u);
  EXPECT_TRUE(w().background.empty());
}

TEST_F(BackgroundCmdTest, LineThatNeverSentAKeepaliveLosesItsCommands) {
  EXPECT_EQ(background_cmd_calloc(w(), 2, "status_flag", "0", 0), 0);
  EXPECT_TRUE(w().background.empty());  // the send to no address failed

  EXPECT_EQ(background_cmd_calloc(w(), 2, "disable_sim", nullptr, 10), 0);
  EXPECT_EQ(w().background.size(), 1u);
  background_cmd_check(w(), h->clock.now() + 11);
  EXPECT_TRUE(w().background.empty());
  EXPECT_TRUE(arrived().empty());
}

}  // namespace
}  // namespace zovezeri::testing
