// Only a line answers for itself. A stranger on another loopback address
// (127.0.0.2) forges replies of every kind while the lines have a prepared
// job, a scheduled job, a USSD job and a background command open: nothing
// changes, nothing starts, nobody gets an answer, and the lines' own
// replies still finish every job. A line of another gateway (127.0.0.3)
// cannot decide a destination of line 1 either, and replies naming finished
// destinations do nothing, even from the line itself.
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/metrics.h"
#include "inbound_fixture.h"
#include "lines/background_cmd.h"
#include "outbound/scheduler.h"
#include "support/gateway_line.h"
#include "support/sms_gateway.h"
#include "ussd/ussd_jobs.h"

namespace zovezeri::testing {
namespace {

std::vector<std::string> words(const std::string& s) { return split_words(s); }

// Every reply kind a dialogue takes, naming send id `sid` and, where a
// reply names one, destination `sends_id`.
std::vector<std::string> forgeries(const std::string& sid, const std::string& sends_id) {
  return {"SEND " + sid,
          "PASSWORD " + sid,
          "OK " + sid + " " + sends_id + " 1",
          "ERROR " + sid + " " + sends_id + ":21",
          "WAIT " + sid + " " + sends_id,
          "TIMEOUT " + sid,
          "DONE " + sid,
          "USSD " + sid + " Balance 0.01",
          "status_flag " + sid + " OK"};
}

class ForgedRepliesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    world = std::make_unique<InboundWorld>("forged");
    db().exec("insert into prov (id,prov,inter,local) values (1,'P1','+86','0')");
    db().exec(
        "insert into mivo (id,name,password,provider) values (1,'L1','p1',1),(2,'L2','p2',1)");
    h().start();
    l1 = std::make_unique<GatewayLine>(h().port(), "L1", "p1");
    l2 = std::make_unique<GatewayLine>(h().port(), "L2", "p2", "127.0.0.3");
    for (GatewayLine* l : {l1.get(), l2.get()}) {
      h().deliver(l->keepalive_text(), &l->peer());
      l->collect(50);
      l->received.clear();
    }
    world->scripts();
  }
  WorkerHarness& h() { return *world->h; }
  TestDb& db() { return h().db; }
  Worker& w() { return world->w(); }

  // The stranger sends `texts`, one pass each; it never gets an answer.
  void forge(const std::vector<std::string>& texts) {
    for (const std::string& t : texts) h().deliver(t, &stranger);
    EXPECT_FALSE(stranger.recv(0)) << "a stranger got an answer";
  }
  uint64_t refused() { return w().stats.replies_refused; }

  std::unique_ptr<InboundWorld> world;
  std::unique_ptr<GatewayLine> l1, l2;
  UdpPeer stranger{"127.0.0.2"};
};

// A prepared job over two lines of two gateways.
TEST_F(ForgedRepliesTest, PreparedJob) {
  db().exec("insert into message (id,type,msg,prov,`over`,time) values (50,100,'hi',1,0,now())");
  db().exec("insert into sends (messageid,telnum) values (50,'01'),(50,'02'),(50,'03'),(50,'04')");
  ASSERT_EQ(h().roundtrip("CRON2").value_or("-"), "OK");
  // Each datagram a line gets is answered by forgeries first (the
  // stranger's, and the other gateway's line naming this line's send id),
  // then by the line itself.
  size_t forged = 0;
  for (int round = 0; round < 40; ++round) {
    bool any = false;
    for (GatewayLine* l : {l1.get(), l2.get()}) {
      for (const std::string& d : l->collect(0)) {
        const std::vector<std::string> f = words(d);
        if (f.size() < 2) continue;
        const std::string sid = f[1], sends_id = f.size() > 2 ? f[2] : "0";
        forge(forgeries(sid, sends_id));
        forged += 9;
        GatewayLine* other = l == l1.get() ? l2.get() : l1.get();
        if (f[0] == "SEND") {
          other->send("OK " + sid + " " + sends_id + " 7");
          h().pass();
        }
        std::string reply;
        if (f[0] == "MSG") reply = "SEND " + sid;
        if (f[0] == "SEND") reply = "OK " + sid + " " + sends_id + " 5" + sends_id;
        if (!reply.empty()) {
          l->send(reply);
          h().pass();
          any = true;
        }
      }
    }
    if (!any) break;
  }
  // Every destination sent once, by the line that was given it, with the
  // SMS number that line reported.
  EXPECT_EQ(db().count("sends", "`over`=1 and sms_no=concat('5',id) and mivoid in (1,2)"), 4);
  EXPECT_EQ(db().count("sends", "error_no is not null"), 0);
  // Nothing was sent again: one MSG for each SEND, each number once.
  std::vector<std::string> sent;
  for (GatewayLine* l : {l1.get(), l2.get()}) {
    size_t msgs = 0, sends = 0;
    for (const std::string& d : l->received) {
      msgs += words(d)[0] == "MSG";
      if (words(d)[0] == "SEND") {
        ++sends;
        sent.push_back(words(d)[3]);
      }
    }
    EXPECT_EQ(msgs, sends);
  }
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(sent, (std::vector<std::string>{"01", "02", "03", "04"}));
  EXPECT_EQ(world->scripts().size(), 4u);  // one web-hook call per destination
  EXPECT_GE(refused(), forged / 2);
  EXPECT_NE(render_metrics(w(), h().clock.now()).find("zovezeri_replies_refused_total"),
            std::string::npos);

  // Replies naming finished destinations do nothing, from anyone: 300 OKs
  // from the stranger and 300 from the line itself start no script.
  const int sid = w().send_engine.find_line(1)->send_id;
  const int first = std::stoi(db().scalar("select min(id) from sends"));
  for (int i = 0; i < 300; ++i) {
    const std::string ok =
        "OK " + std::to_string(sid) + " " + std::to_string(first + i % 4) + " 9";
    h().deliver(ok, &stranger);
    l1->send(ok);
    h().pass();
  }
  EXPECT_EQ(db().count("sends", "sms_no=9"), 0);
  EXPECT_TRUE(world->scripts().empty());
}

// A scheduled (type-3) job: the stranger repeats every reply the line gave
// and forges the rest.
TEST_F(ForgedRepliesTest, ScheduledJob) {
  SmsGateway g("L1", "p1");
  db().exec("update mivo set alive=1,gsm_status='LOGIN',host='127.0.0.1',port=" +
            std::to_string(g.port()) + " where id=1");
  db().exec("update mivo set alive=0 where id=2");
  db().exec("insert into message (crontime,type,prov,tel) values (" +
            std::to_string(h().clock.now() - 1) + ",3,'P1','01,02,03')");
  auto answer = SmsGateway::answer_all(h().port(), {&g});
  size_t seen = 0;
  h().clock.before_wait = [&](int fd) {
    answer(fd);
    for (; seen < g.received.size(); ++seen) {
      const std::vector<std::string> f = words(g.received[seen]);
      if (f.size() < 2) continue;
      for (const std::string& t : forgeries(f[1], f.size() > 2 ? f[2] : "0"))
        stranger.send(h().port(), t);
    }
  };
  EXPECT_EQ(checkcron(w()), 0);
  h().clock.before_wait = nullptr;
  g.pump(h().port());
  EXPECT_EQ(g.sends(), (std::vector<std::string>{"03", "02", "01"}));
  EXPECT_EQ(g.got("MSG").size(), 1u);
  EXPECT_EQ(db().count("sends", "`over`=1 and sms_no>=100 and error_no is null"), 3);
  EXPECT_EQ(world->scripts().size(), 3u);
  EXPECT_GT(refused(), 0u);
  EXPECT_FALSE(stranger.recv(0));
}

// A USSD job and a background command of line 1.
TEST_F(ForgedRepliesTest, UssdJobAndBackgroundCommand) {
  UssdJobSpec s;
  s.cmd = "*100#";
  s.line_name = "L1";
  s.password = "p1";
  s.line_id = 1;
  s.provider = 1;
  s.host = "127.0.0.1";
  s.port = l1->port();
  s.job_type = J_BAL;
  ussd_job* job = auto_ussd_calloc(w(), s);
  ASSERT_NE(job, nullptr);
  const std::string ussd_id = std::to_string(job->send_id);
  ASSERT_EQ(background_cmd_calloc(w(), 1, "status_flag", "0", 0), 0);
  const std::string cmd_id = std::to_string(w().background.front().send_id);

  forge(forgeries(ussd_id, "0"));
  forge(forgeries(cmd_id, "0"));
  l2->send("USSD " + ussd_id + " Balance 0.01");  // another gateway's line
  l2->send("status_flag " + cmd_id + " OK");
  h().pass();
  h().pass();
  EXPECT_NE(w().ussd_jobs.find_by_send_id(job->send_id), nullptr);
  EXPECT_EQ(w().background.size(), 1u);
  EXPECT_EQ(db().count("USSD"), 0);
  EXPECT_EQ(db().count("recharge_card", "used<>0"), 0);
  EXPECT_TRUE(world->scripts().empty());

  // The line's own replies, from another port of its address, count.
  UdpPeer same_host;
  h().deliver("USSD " + ussd_id + " Balance 5.00", &same_host);
  h().deliver("status_flag " + cmd_id + " OK", &same_host);
  EXPECT_EQ(w().ussd_jobs.find_by_send_id(static_cast<int32_t>(std::stol(ussd_id))), nullptr);
  EXPECT_TRUE(w().background.empty());
  EXPECT_EQ(db().count("USSD", "USSD_RETURN like 'Balance 5.00%'"), 1);
}

// Ids come from the operating system's random source: two workers started
// in the same second draw different ones.
TEST(RandomIds, TwoWorkersStartedInTheSameSecondDrawDifferentIds) {
  WorkerHarness a("ids_a"), b("ids_b");
  for (WorkerHarness* h : {&a, &b}) h->db.exec("insert into mivo (id,name,password) values (1,'L1','p1')");
  a.start();
  GatewayLine la(a.port(), "L1", "p1");
  a.deliver(la.keepalive_text(), &la.peer());
  ASSERT_EQ(background_cmd_calloc(*a.worker, 1, "status_flag", "0", 0), 0);
  b.start();  // the same second on the same clock start
  GatewayLine lb(b.port(), "L1", "p1");
  b.deliver(lb.keepalive_text(), &lb.peer());
  ASSERT_EQ(background_cmd_calloc(*b.worker, 1, "status_flag", "0", 0), 0);
  ASSERT_EQ(a.clock.now(), b.clock.now());
  EXPECT_NE(a.worker->background.front().send_id, b.worker->background.front().send_id);
}

}  // namespace
}  // namespace zovezeri::testing
