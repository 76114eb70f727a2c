// Web commands only from the web interface: the address rule, `$webhosts` in
// the configuration, the throttled log line, and the loopback path end to
// end over a real socket.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "base/config.h"
#include "base/webhosts.h"
#include "core/web_guard.h"
#include "store/log.h"
#include "support/worker_harness.h"

namespace zovezeri::testing {
namespace {

in_addr_t ip(const char* dotted) {
  in_addr a{};
  EXPECT_EQ(inet_pton(AF_INET, dotted, &a), 1) << dotted;
  return a.s_addr;
}

TEST(WebSender, AddressRule) {
  const std::vector<in_addr_t> hosts = {ip("10.1.2.3"), ip("192.168.7.9")};
  struct Case {
    const char* addr;
    bool with_hosts;
    bool without_hosts;
  } cases[] = {
      {"127.0.0.1", true, true},     {"127.255.255.254", true, true}, {"127.8.0.1", true, true},
      {"10.1.2.3", true, false},     {"192.168.7.9", true, false},    {"10.1.2.4", false, false},
      {"126.255.255.255", false, false}, {"128.0.0.1", false, false}, {"0.0.0.0", false, false},
      {"3.1.2.10", false, false},  // 10.1.2.3 with its bytes reversed
  };
  for (const Case& c : cases) {
    EXPECT_EQ(web_sender_allowed(ip(c.addr), hosts), c.with_hosts) << c.addr;
    EXPECT_EQ(web_sender_allowed(ip(c.addr), {}), c.without_hosts) << c.addr;
  }
}

TEST(WebSender, ParseList) {
  std::vector<std::string_view> skipped;
  auto hosts = parse_webhosts(" 10.1.2.3 ,192.168.7.9,,host.example, 10.0.0.256,1.2.3,1.2.3.4x,"
                              "300.1.1.1, 8.8.4.4",
                              &skipped);
  EXPECT_EQ(hosts, (std::vector<in_addr_t>{ip("10.1.2.3"), ip("192.168.7.9"), ip("8.8.4.4")}));
  EXPECT_EQ(skipped, (std::vector<std::string_view>{"host.example", "10.0.0.256", "1.2.3",
                                                     "1.2.3.4x", "300.1.1.1"}));
  EXPECT_TRUE(parse_webhosts("").empty());
  EXPECT_TRUE(parse_webhosts(" , ,").empty());

  // The list is bounded.
  std::string many;
  for (int i = 0; i < 100; ++i) many += "10.0.0." + std::to_string(i) + ",";
  skipped.clear();
  EXPECT_EQ(parse_webhosts(many, &skipped).size(), kMaxWebhosts);
  EXPECT_EQ(skipped.size(), 100 - kMaxWebhosts);
}

TEST(WebSender, ConfigurationKeys) {
  Config cfg;
  EXPECT_TRUE(apply_config_line(cfg, "$webhosts='10.1.2.3, 10.1.2.4';\n"));
  EXPECT_EQ(cfg.webhosts, (std::vector<in_addr_t>{ip("10.1.2.3"), ip("10.1.2.4")}));
  EXPECT_TRUE(apply_config_line(cfg, "$webhosts='';\n"));  // a later line wins
  EXPECT_TRUE(cfg.webhosts.empty());
  EXPECT_FALSE(apply_config_line(cfg, "$webhosts = '10.1.2.3';\n"));
  EXPECT_TRUE(cfg.webhosts.empty());
}

// The log names a refused address at most once a minute; other addresses
// get their own line.
TEST(WebSender, RefusalLogThrottle) {
  WebRefusals r;
  const int32_t t = 1800000000;
  EXPECT_TRUE(r.should_log(ip("10.0.0.1"), t));
  EXPECT_FALSE(r.should_log(ip("10.0.0.1"), t + 59));
  EXPECT_TRUE(r.should_log(ip("10.0.0.2"), t + 1));
  EXPECT_TRUE(r.should_log(ip("10.0.0.1"), t + 60));
  EXPECT_FALSE(r.should_log(ip("10.0.0.1"), t + 61));
  // A clock set back does not silence an address for ever.
  EXPECT_TRUE(r.should_log(ip("10.0.0.2"), t - 1000));

  // Bounded: a flood of addresses fills the table, a further one within the
  // minute gets no line; a minute later the old entries make room.
  WebRefusals flood;
  for (size_t i = 0; i < WebRefusals::kMaxEntries; ++i)
    ASSERT_TRUE(flood.should_log(htonl(0x0a000000u + static_cast<uint32_t>(i)), t));
  EXPECT_FALSE(flood.should_log(ip("11.0.0.1"), t + 10));
  EXPECT_TRUE(flood.should_log(ip("11.0.0.1"), t + 60));
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

size_t count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

class WebCommandTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/zovezeri-webhosts-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    set_logfile(dir_ + "/dopost.log");
    h_ = new WorkerHarness("webhosts");
    h_->cfg.webhosts = {ip("192.0.2.10")};
    h_->start();
  }
  static void TearDownTestSuite() {
    delete h_;
    unlink((dir_ + "/dopost.log").c_str());
    rmdir(dir_.c_str());
  }
  static WorkerHarness* h_;
  static std::string dir_;
};
WorkerHarness* WebCommandTest::h_ = nullptr;
std::string WebCommandTest::dir_;

// Every web command is served from any loopback address, here 127.0.0.2
// (the peer binds it; the reply goes back to it).
TEST_F(WebCommandTest, ServedFromAnyLoopbackAddress) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in self{};
  self.sin_family = AF_INET;
  self.sin_addr.s_addr = ip("127.0.0.2");
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self), 0);
  timeval tv{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  server.sin_port = htons(static_cast<uint16_t>(h_->port()));
  for (const char* cmd : {"CRON2", "CRON", "AUTO_SEND", "mivo", "report_init", "recharge",
                          "START 12 127.0.0.1 5060", "SYSTEM_SAVE"}) {
    ASSERT_GT(sendto(fd, cmd, strlen(cmd), 0, reinterpret_cast<sockaddr*>(&server), sizeof server),
              0);
    h_->pass();
    char buf[64] = "";
    ssize_t n = recv(fd, buf, sizeof buf - 1, 0);
    ASSERT_EQ(n, 2) << cmd;
    EXPECT_EQ(std::string(buf, 2), "OK") << cmd;
  }
  close(fd);
  EXPECT_EQ(read_file(dir_ + "/dopost.log").find("refused"), std::string::npos);
}

// A sender outside loopback and `$webhosts` is refused by the guard the
// dispatcher consults (called here directly: a test cannot receive from
// such an address), with one log line a minute; a listed host is served.
TEST_F(WebCommandTest, StrangerRefusedListedHostServed) {
  Worker& w = *h_->worker;
  Datagram d;
  d.text = "mivo";
  d.len = 4;
  d.from.sin_family = AF_INET;
  d.fromlen = sizeof d.from;
  d.from.sin_addr.s_addr = ip("192.0.2.10");
  EXPECT_FALSE(web_command_refused(w, d, "mivo"));

  d.from.sin_addr.s_addr = ip("198.51.100.7");
  EXPECT_TRUE(web_command_refused(w, d, "mivo"));
  EXPECT_TRUE(web_command_refused(w, d, "START"));
  h_->clock.advance(30);
  EXPECT_TRUE(web_command_refused(w, d, "CRON2"));
  std::string log = read_file(dir_ + "/dopost.log");
  EXPECT_EQ(count(log, "from 198.51.100.7 refused"), 1u) << log;
  EXPECT_NE(log.find("web command mivo from 198.51.100.7 refused"), std::string::npos) << log;
  h_->clock.advance(31);
  EXPECT_TRUE(web_command_refused(w, d, "CRON2"));
  log = read_file(dir_ + "/dopost.log");
  EXPECT_EQ(count(log, "from 198.51.100.7 refused"), 2u) << log;
}

}  // namespace
}  // namespace zovezeri::testing
