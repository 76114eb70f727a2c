// Metrics: the loop's wait, the HTTP answers, and scrapes over TCP served
// from the worker's own loop while datagrams keep flowing, with slow or
// hostile scrapers that must never hold up the UDP path.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

#include "core/metrics.h"
#include "inbound_fixture.h"
#include "support/udp_peer.h"
#include "support/server_process.h"

namespace zovezeri::testing {
namespace {

TEST(Metrics, LoopWait) {
  struct Case {
    long scheduler;
    size_t queued;
    long wait;
  } cases[] = {{5, 0, 5}, {2, 0, 2}, {5, 3, 1}, {2, 1, 1}, {1, 1, 1}, {0, 0, 0}, {0, 4, 0}};
  for (const Case& c : cases) EXPECT_EQ(loop_wait(c.scheduler, c.queued), c.wait);
}


// A scraper on a non-blocking TCP socket, driven step by step from the
// test's thread, which also runs the worker's passes.
class Scraper {
 public:
  explicit Scraper(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    // A loopback connect completes in the listen queue, before any accept.
    connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~Scraper() { close(fd_); }
  void send(const std::string& bytes) {
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  // Reads what has come; true once the server closed the connection.
  bool closed() {
    char buf[65536];
    for (;;) {
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n > 0) {
        got += std::string(buf, static_cast<size_t>(n));
        continue;
      }
      return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    }
  }
  std::string got;

 private:
  int fd_;
};

class MetricsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    world_ = new InboundWorld("metrics");
    world_->h->db.exec("insert into mivo (id,name,password) values (1,'L1','p1'),(2,'L2','p2')");
    port_ = free_tcp_port();
    world_->h->cfg.metricsport = port_;
    world_->h->start();
  }
  static void TearDownTestSuite() { delete world_; }
  static WorkerHarness& h() { return *world_->h; }

  // Runs passes until the scraper's connection is closed (a few passes:
  // accept, read and answer); fails after 20.
  static std::string finish(Scraper& s) {
    for (int i = 0; i < 20; ++i) {
      if (s.closed()) return s.got;
      h().pass();
    }
    ADD_FAILURE() << "scrape not answered";
    return s.got;
  }
  static std::string scrape(const std::string& request = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n") {
    Scraper s(port_);
    s.send(request);
    return finish(s);
  }
  // The value of one sample line ("name{labels} value"), or -1.
  static long long value(const std::string& page, const std::string& sample) {
    const size_t at = page.find("\n" + sample + " ");
    if (at == std::string::npos) return -1;
    return atoll(page.c_str() + at + sample.size() + 2);
  }

  static InboundWorld* world_;
  static int port_;
};
InboundWorld* MetricsTest::world_ = nullptr;
int MetricsTest::port_ = 0;

TEST_F(MetricsTest, ScrapedWhileDatagramsFlow) {
  ASSERT_TRUE(h().worker->metrics.enabled());
  const std::string before = scrape();
  ASSERT_EQ(before.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << before;
  EXPECT_NE(before.find("Content-Type: text/plain; version=0.0.4"), std::string::npos);
  EXPECT_EQ(value(before, "zovezeri_lines"), 2);
  EXPECT_EQ(value(before, "zovezeri_lines_online"), 0);
  EXPECT_EQ(value(before, "zovezeri_worker_start_time_seconds"), 1800000000);
  const long long sent_before = value(before, "zovezeri_datagrams_sent_total");

  // A scrape and datagrams at the same time: each pass serves what is ready.
  Scraper s(port_);
  s.send("GET /metrics HTTP/1.0\r\n");
  EXPECT_EQ(world_->send("req:1;id:L1;pass:p1;num:555;signal:20;gsm_status:LOGIN;"),
            "reg:1;status:200;v:1;");
  EXPECT_EQ(world_->send("REMAIN:4;id:L1"), "REMAIN 4 OK");
  s.send("\r\n");
  EXPECT_EQ(world_->send("RECEIVE:7;id:L1;password:p1;srcnum:+15550100;msg:hi"), "RECEIVE 7 OK");
  EXPECT_EQ(world_->send("RECEIVE:8;id:L1;password:p1;srcnum:+15550100;msg:hi again"),
            "RECEIVE 8 OK");
  const std::string during = finish(s);
  EXPECT_NE(during.find("200 OK"), std::string::npos) << during;
  world_->scripts();  // the web-hook calls of the two SMS have ended

  const std::string after = scrape();
  if (getenv("ZOVEZERI_SHOW_METRICS") != nullptr) printf("%s\n", after.c_str());
  EXPECT_EQ(value(after, "zovezeri_datagrams_received_total{keyword=\"req\"}"), 1) << after;
  EXPECT_EQ(value(after, "zovezeri_datagrams_received_total{keyword=\"REMAIN\"}"), 1);
  EXPECT_EQ(value(after, "zovezeri_datagrams_received_total{keyword=\"RECEIVE\"}"), 2);
  EXPECT_EQ(value(after, "zovezeri_sms_stored_total"), 2);
  EXPECT_EQ(value(after, "zovezeri_sms_not_stored_total"), 0);
  EXPECT_EQ(value(after, "zovezeri_lines_online"), 1);
  EXPECT_EQ(value(after, "zovezeri_lines_gsm_login"), 1);
  // Keepalive answer, REMAIN and two RECEIVE replies at least.
  EXPECT_GE(value(after, "zovezeri_datagrams_sent_total") - sent_before, 4);
  EXPECT_GE(value(after, "zovezeri_scripts_started_total"), 2);
  EXPECT_EQ(value(after, "zovezeri_db_errors_total"), 0);

  // A statement refused by the database: counted, and the SMS not stored.
  h().worker->db.fail_hook = [](const char* sql) { return strncmp(sql, "insert into receive", 19) == 0; };
  EXPECT_EQ(world_->send("RECEIVE:9;id:L1;password:p1;srcnum:+15550100;msg:lost"), "-");
  h().worker->db.fail_hook = nullptr;
  const std::string failed = scrape();
  EXPECT_EQ(value(failed, "zovezeri_sms_not_stored_total"), 1);
  EXPECT_EQ(value(failed, "zovezeri_db_errors_total"), 1);

  // The database drops the connection; the next statement connects again.
  Worker& w = *h().worker;
  h().db.exec("kill connection " + std::to_string(mysql_thread_id(w.db.conn())));
  w.db.db_query("delete from record where 0");
  w.db.db_query("delete from record where 0");
  EXPECT_EQ(value(scrape(), "zovezeri_db_reconnects_total"), 1);
}

// The send paths and the USSD jobs count what they do.
TEST_F(MetricsTest, SendEngineLinesAndUssdJobs) {
  const std::string before = scrape();
  EXPECT_EQ(value(before, "zovezeri_send_engine_lines{state=\"idle\"}"), 2) << before;
  EXPECT_EQ(value(before, "zovezeri_sms_sent_total{path=\"engine\"}"), 0);
  EXPECT_EQ(value(before, "zovezeri_sms_sent_total{path=\"dialogue\"}"), 0);
  const long long sent = value(before, "zovezeri_ussd_jobs_sent_total");
  const long long answered = value(before, "zovezeri_ussd_jobs_answered_total");
  const long long timed_out = value(before, "zovezeri_ussd_jobs_timed_out_total");

  // Two USSD jobs to a line on this machine: one answered, one never.
  UdpPeer line;
  for (const char* cmd : {"*100#", "*101#"}) {
    ASSERT_EQ(start_ussd_job(*h().worker, 1, cmd, "L1", "p1", 1, 1, "127.0.0.1", line.port()), 0);
    h().clock.advance(11);  // jobs of one line go 10 s apart
    h().pass();
  }
  auto first = line.recv(1000);
  ASSERT_TRUE(first);
  const std::string id = first->substr(5, first->find(' ', 5) - 5);
  world_->send("USSD " + id + " Your balance is 1.00");
  h().clock.advance(40);
  h().pass();
  const std::string after = scrape();
  EXPECT_EQ(value(after, "zovezeri_ussd_jobs_sent_total") - sent, 2) << after;
  EXPECT_EQ(value(after, "zovezeri_ussd_jobs_answered_total") - answered, 1);
  EXPECT_EQ(value(after, "zovezeri_ussd_jobs_timed_out_total") - timed_out, 1);
}

TEST_F(MetricsTest, OtherRequests) {
  struct Case {
    const char* request;
    const char* status;
  } cases[] = {
      {"GET / HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK"},
      {"GET /metrics?x=1 HTTP/1.0\n\n", "HTTP/1.0 200 OK"},
      {"GET /other HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not Found"},
      {"POST /metrics HTTP/1.0\r\n\r\n", "HTTP/1.0 405 Method Not Allowed"},
      {"\r\n\r\n", "HTTP/1.0 405 Method Not Allowed"},
  };
  for (const Case& c : cases) {
    const std::string got = scrape(c.request);
    EXPECT_EQ(got.rfind(c.status, 0), 0u) << c.request << "\n" << got;
  }
  const std::string head = scrape("HEAD /metrics HTTP/1.0\r\n\r\n");
  EXPECT_EQ(head.rfind("HTTP/1.0 200 OK", 0), 0u);
  EXPECT_EQ(head.find("zovezeri_"), std::string::npos);  // the head alone
  // A request head past 4 KiB is refused, not buffered further.
  const std::string big = scrape("GET /" + std::string(5000, 'a'));
  EXPECT_EQ(big.rfind("HTTP/1.0 431", 0), 0u) << big.substr(0, 100);
}

// Scrapers that never finish their request hold no datagram up, are bounded
// in number, and are dropped after 10 seconds.
TEST_F(MetricsTest, SlowScrapersNeverStallTheUdpPath) {
  std::vector<std::unique_ptr<Scraper>> slow;
  for (size_t i = 0; i < MetricsServer::kMaxConnections + 4; ++i) {
    slow.push_back(std::make_unique<Scraper>(port_));
    slow.back()->send("GET /metr");
    h().pass();  // accepted (past the bound, in place of the longest idle)
  }
  for (int i = 0; i < 3; ++i) EXPECT_EQ(world_->send("REMAIN:5;id:L1"), "REMAIN 5 OK");
  // The four longest idle made room for the four past the bound.
  for (size_t i = 0; i < slow.size(); ++i) EXPECT_EQ(slow[i]->closed(), i < 4) << i;
  h().clock.advance(MetricsServer::kIdleSeconds + 1);
  EXPECT_EQ(world_->send("REMAIN:6;id:L1"), "REMAIN 6 OK");
  for (auto& s : slow) EXPECT_TRUE(s->closed());
  EXPECT_NE(scrape().find("200 OK"), std::string::npos);  // room again
}

// Idle connections at the bound never lock the scraper out: a new connection
// takes the place of the longest idle one.
TEST_F(MetricsTest, IdleConnectionsAtTheBoundLeaveRoomForAScrape) {
  std::vector<std::unique_ptr<Scraper>> idle;
  for (size_t i = 0; i < MetricsServer::kMaxConnections; ++i) {
    idle.push_back(std::make_unique<Scraper>(port_));
    h().pass();
  }
  for (auto& s : idle) EXPECT_FALSE(s->closed());
  const std::string page = scrape();
  EXPECT_EQ(page.rfind("HTTP/1.0 200 OK", 0), 0u) << page;
  EXPECT_TRUE(idle.front()->closed());
  for (size_t i = 1; i < idle.size(); ++i) EXPECT_FALSE(idle[i]->closed()) << i;
}

// The example page in docs/metrics.md shows every family the page serves,
// and none that it does not.
TEST_F(MetricsTest, TheDocumentedExampleShowsEveryFamily) {
  std::set<std::string> served;
  std::istringstream page(scrape());
  for (std::string l; std::getline(page, l);) {
    if (l.rfind("# TYPE ", 0) == 0) served.insert(l.substr(7, l.find(' ', 7) - 7));
  }
  ASSERT_GT(served.size(), 30u);

  // The example: the fenced block that begins with the scrape command.
  const std::string doc = std::string(ZOVEZERI_SOURCE_DIR) + "/docs/metrics.md";
  std::ifstream in(doc);
  ASSERT_TRUE(in) << doc;
  std::set<std::string> documented;
  bool in_example = false, found = false;
  for (std::string l; std::getline(in, l);) {
    if (!in_example && l.rfind("$ curl -s 127.0.0.1:", 0) == 0) {
      in_example = found = true;
    } else if (in_example && l.rfind("```", 0) == 0) {
      break;
    } else if (in_example && !l.empty() && l[0] != '#') {
      documented.insert(l.substr(0, l.find_first_of("{ ")));
    }
  }
  ASSERT_TRUE(found) << "no example beginning with '$ curl -s 127.0.0.1:' in " << doc;

  const struct {
    const char* what;
    const std::set<std::string>& has;
    const std::set<std::string>& lacks;
  } sides[] = {
      {"served by the page but missing from the example in docs/metrics.md:", served,
       documented},
      {"in the example of docs/metrics.md but not served by the page:", documented, served},
  };
  for (const auto& side : sides) {
    std::string missing;
    for (const std::string& name : side.has)
      if (side.lacks.count(name) == 0) missing += " " + name;
    EXPECT_EQ(missing, "") << side.what << missing;
  }
}

// The real binary with the real clock: the setting read from the file, the
// page served by the detached worker next to its datagrams.
TEST(MetricsServerProcess, ScrapedFromTheRealServer) {
  TestDb db("metrics_process");
  ServerProcess server(db.name());
  const int port = free_tcp_port();
  std::ofstream(server.dir() + "/inc/config.inc.php", std::ios::app)
      << "$metricsport='" << port << "';\n";
  server.start();
  ASSERT_TRUE(server.wait_serving(10000)) << server.stderr_text();  // REMAIN round trips
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const char req[] = "GET /metrics HTTP/1.0\r\n\r\n";
  ASSERT_EQ(send(fd, req, sizeof req - 1, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof req - 1));
  std::string page;
  char buf[4096];
  ssize_t n;
  while ((n = recv(fd, buf, sizeof buf, 0)) > 0) page.append(buf, static_cast<size_t>(n));
  close(fd);
  EXPECT_EQ(page.rfind("HTTP/1.0 200 OK", 0), 0u) << page;
  EXPECT_NE(page.find("\nzovezeri_datagrams_received_total{keyword=\"REMAIN\"} "), std::string::npos)
      << page;
  EXPECT_NE(server.stderr_text().find("metrics on 127.0.0.1:" + std::to_string(port)),
            std::string::npos);
}

}  // namespace
}  // namespace zovezeri::testing
