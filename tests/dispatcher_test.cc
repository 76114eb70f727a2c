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
  EXPECT_EQ(d("RECEIVE:1;"), kMaybeDue);  // the scheduler runs only when something can be due
  EXPECT_EQ(d("REMAIN:1;"), 0);
  EXPECT_EQ(d("OK 1234"), 0);
}

TEST_F(DispatcherTest, KeywordsAreComparedOnTheirOwnLength) {
  // "request" starts with "req": a keepalive (unknown line: 404).
  auto r = h_->roundtrip("request");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "reg:0;status:404;v:1;");
  // "recharge" is not a keepalive.
  r = h_->roundtrip("recharge now");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "OK");
  // "CRON2" is tested before "CRON", "NUMRECORD" before nothing else.
  r = h_->roundtrip("CRON2x");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "OK");
  // An acknowledgement-like datagram with no pending command: no reply.
  EXPECT_FALSE(h_->roundtrip("OK 1234", nullptr, 100));
}

TEST_F(DispatcherTest, HostileDatagramsLeaveTheWorkerServing) {
  std::mt19937 rng(7);
  std::vector<std::string> hostile = {
      "",
      std::string(3500, 'A'),
      std::string(5000, ';'),
      "RECEIVE",
      "RECEIVE:",
      "DELIVER:1",
      "STATE:",
      "START",
      "START ",
      "START 1",
      "START 1 2",
      "START x y z w",
      "USSD",
      "USSD 12",
      "req:",
      "req:1;id:",
      "RECORD:1;id:a;password:b;dir:1;num:" + std::string(3000, '9'),
      "CELLINFO:1;id:a;password:b;c:" + std::string(3400, ':'),
      "EXPIRY",
      "HANGUP",
      "NUMRECORD:" + std::string(3490, 'n'),
      "REMAIN:" + std::string(3490, '1') + ";",
  };
  for (int i = 0; i < 300; ++i) {
    std::string junk(rng() % 4000, '\0');
    for (char& c : junk) c = static_cast<char>(rng());
    hostile.push_back(junk);
  }
  // Keywords followed by junk reach every handler's parser.
  for (const char* kw : {"RECEIVE:", "DELIVER:", "USSN:", "RECORD:", "EXPIRY:", "CELLINFO:",
                         "CGATT:", "BCCH:", "HANGUP:", "STATE:", "req:", "START ", "USSD ",
                         "NUMRECORD:", "REMAIN:"}) {
    for (int i = 0; i < 20; ++i) {
      std::string junk(rng() % 3600, '\0');
      static const std::string alphabet = "0123456789;:; abcdefgh\\'\"idpaswrnumsg";
      for (char& c : junk) c = alphabet[rng() % alphabet.size()];
      hostile.push_back(kw + junk);
    }
  }
  for (const std::string& d : hostile) {
    h_->gateway.send(h_->port(), d);
    ASSERT_EQ(h_->pass(), 0);
  }
  h_->gateway.drain();
  auto r = h_->roundtrip("REMAIN:77;");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "REMAIN 77 OK");
}

TEST(DispatcherParsing, StartCommand) {
  struct Case {
    const char* text;
    int job;
    const char* host;
    int port;
    bool complete;  // all four words
  } cases[] = {
      {"START 12 10.0.0.5 5060", 12, "10.0.0.5", 5060, true},
      {"START 12 10.0.0.5 5060 more text", 12, "10.0.0.5", 5060, true},
      {"START 12 10.0.0.5", 12, "", 0, false},  // fewer than three blanks: empty host
      {"START 12 10.0.0.5 ", 12, "10.0.0.5", 0, false},
      {"START", 0, "", 0, false},
      {"START 7 h 70000", 7, "h", 0, false},       // a port past 65535 is refused
      {"START 4294967338 h 5", 0, "h", 5, false},  // a job number past 32 bits names none
  };
  for (const Case& c : cases) {
    StartCommand s = parse_start(c.text);
    EXPECT_EQ(s.job_id, c.job) << c.text;
    EXPECT_EQ(s.host, c.host) << c.text;
    EXPECT_EQ(s.port, c.port) << c.text;
    EXPECT_EQ(s.complete, c.complete) << c.text;
  }
}

TEST(DispatcherParsing, RouteIdAndFieldsReply) {
  EXPECT_EQ(route_id("OK 1234"), 1234);
  EXPECT_EQ(route_id("SEND:77 x"), 77);
  EXPECT_EQ(route_id("USSD 5 text"), 5);
  EXPECT_EQ(route_id("nothing"), std::nullopt);
  EXPECT_EQ(route_id("WAIT x"), std::nullopt);
  EXPECT_EQ(route_id("OK 4294968530"), std::nullopt);  // 1234 + 2^32 names no dialogue
  EXPECT_EQ(fields_ok_reply("STATE:17;id:x"), "STATE 17 OK");
  EXPECT_EQ(fields_ok_reply(("REMAIN:" + std::string(100, '9')).c_str()).size(),
            std::string("REMAIN ").size() + 63 + 3);
  // A two-byte character across the 63rd byte is left out whole.
  const std::string id = std::string(62, 'x') + "\xc3\xa9";
  EXPECT_EQ(fields_ok_reply(("STATE:" + id + ";").c_str()), "STATE " + std::string(62, 'x') + " OK");
}

}  // namespace
}  // namespace zovezeri::testing
