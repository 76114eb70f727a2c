// Several server instances on one database, in one test process: two workers
// ("a" and "b") share a database, each with its own socket and clock. The
// rows they share are checked in MariaDB; gateways answer over real UDP.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "base/net.h"
#include "core/dispatcher.h"
#include "lines/registry.h"
#include "store/log.h"
#include "support/gateway_line.h"
#include "support/sms_gateway.h"
#include "support/udp_peer.h"
#include "support/worker_harness.h"
#include "ussd/card_recharge.h"
#include "ussd/plan_schedule.h"

namespace zovezeri::testing {
namespace {

std::string keepalive_of(const std::string& name, const std::string& password) {
  return "req:1;id:" + name + ";pass:" + password +
         ";num:;signal:25;gsm_status:LOGIN;voip_status:REGISTERED;voip_state:IDLE;remain_time:;"
         "imei:1;imsi:2;iccid:3;pro:C;;";
}

class Instances : public ::testing::Test {
 protected:
  void SetUp() override {
    a = std::make_unique<WorkerHarness>("inst_a");
    b = std::make_unique<WorkerHarness>("inst_b");
    a->cfg.instance = "a";
    b->cfg.instance = "b";
    b->cfg.dbname = a->db.name();  // one database for both
  }
  // How often `what` stands in the log written since `from` (a size).
  static int log_count(const std::string& what, size_t from) {
    std::ifstream in(logfile());
    const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    int n = 0;
    for (size_t at = log.find(what, from); at != std::string::npos; at = log.find(what, at + 1)) {
      ++n;
    }
    return n;
  }
  static size_t log_size() {
    std::ifstream in(logfile(), std::ios::ate);
    return in ? static_cast<size_t>(in.tellg()) : 0;
  }
  TestDb& db() { return a->db; }
  int32_t now() { return a->clock.now(); }
  std::string col(const std::string& sql) { return db().scalar(sql); }

  std::unique_ptr<WorkerHarness> a, b;
};

TEST_F(Instances, StartUpResetsOnlyItsOwnRowsAndThoseOfNoneOrADeadInstance) {
  // Heartbeats are stamped and judged by the database's clock.
  db().exec("insert into heartbeat (name,beat) values ('a',unix_timestamp()),"
            "('c',unix_timestamp()-100)");
  db().exec("insert into mivo (id,name,password,alive,gsm_status,instance) values "
            "(1,'L1','p1',1,'LOGIN','a'),(2,'L2','p2',1,'LOGIN','b'),"
            "(3,'L3','p3',1,'LOGIN','c'),(4,'L4','p4',1,'LOGIN','')");
  db().exec("insert into message (id,type,`over`,instance) values "
            "(1,0,1,'a'),(2,0,1,'b'),(3,0,1,''),(4,0,1,'c')");
  db().exec("insert into recharge_card (id,card,used,instance) values "
            "(1,'c1',2,'a'),(2,'c2',2,'b'),(3,'c3',2,'c')");
  b->start();
  // Live "a" keeps its line, its running job and its card; "b" resets its
  // own and the unclaimed rows, and resumes its own running job and the
  // unclaimed one (an earlier worker stopped in them). Dead "c" keeps its
  // running job (a live instance takes it over) and its card (its recharge
  // may have spent it).
  EXPECT_EQ(col("select group_concat(alive order by id) from mivo"), "1,0,0,0");
  EXPECT_EQ(col("select group_concat(`over`,instance order by id) from message"),
            "1a,1b,1b,1c");
  EXPECT_EQ(b->worker->scheduler.resume, (std::deque<int32_t>{2, 3}));
  EXPECT_EQ(col("select group_concat(used order by id) from recharge_card"), "2,0,2");
  EXPECT_EQ(col("select abs(beat-unix_timestamp())<=2 from heartbeat where name='b'"), "1");
}

// Names compare byte for byte: "NODE" starting up leaves live "node"'s
// line, job and card alone, and each has its own heartbeat row; a trailing
// blank makes no match either.
TEST_F(Instances, InstanceNamesCompareByteForByte) {
  b->cfg.instance = "NODE";
  db().exec("insert into heartbeat (name,beat) values ('node'," + std::to_string(now()) + ")");
  db().exec("insert into mivo (id,name,password,alive,gsm_status,instance) values "
            "(1,'L1','p1',1,'LOGIN','node')");
  db().exec("insert into message (id,type,`over`,instance) values (1,0,1,'node')");
  db().exec("insert into recharge_card (id,card,used,instance) values (1,'c1',2,'node')");
  b->start();
  EXPECT_EQ(col("select alive from mivo where id=1"), "1");
  EXPECT_EQ(col("select `over` from message where id=1"), "1");
  EXPECT_EQ(col("select used from recharge_card where id=1"), "2");
  EXPECT_EQ(col("select group_concat(name order by name) from heartbeat"), "NODE,node");
  for (const char* column : {"heartbeat.name", "mivo.instance", "message.instance",
                             "sends.instance", "recharge_card.instance"}) {
    const std::string table(column, strchr(column, '.'));
    EXPECT_EQ(col("select collation_name from information_schema.columns where "
                  "table_schema=database() and table_name='" + table +
                  "' and column_name='" + std::string(strchr(column, '.') + 1) + "'"),
              "utf8mb4_nopad_bin")
        << column;
  }
  EXPECT_EQ(col("select count(*) from mivo where instance='node '"), "0");
  EXPECT_EQ(col("select count(*) from mivo where instance='NODE'"), "0");
}

// A line reports to "b", falls silent there and moves to "a", which stores a
// report whose acknowledgement is lost; back at "b", the resend is a repeat.
TEST_F(Instances, ALineThatComesBackRereadsItsRepeatNumbers) {
  db().exec("insert into mivo (id,name,password,provider) values (1,'L1','p1',1)");
  a->start();
  b->clock.set(now());
  b->start();
  GatewayLine to_b(b->port(), "L1", "p1");
  to_b.send_keepalive();
  b->pass();
  EXPECT_EQ(col("select instance from mivo where id=1"), "b");
  to_b.send("RECEIVE:5;id:L1;password:p1;srcnum:999;msg:first");
  b->pass();
  ASSERT_EQ(to_b.collect(300).back(), "RECEIVE 5 OK");

  // Silent at "b" past the limit; the line now serves "a".
  b->clock.advance(200);
  b->worker->last_silence_check = 0;
  mivoka_timeout(*b->worker);
  GatewayLine to_a(a->port(), "L1", "p1");
  to_a.send_keepalive();
  a->pass();
  EXPECT_EQ(col("select instance from mivo where id=1"), "a");
  to_a.send("RECEIVE:6;id:L1;password:p1;srcnum:999;msg:second");
  a->pass();
  ASSERT_EQ(db().count("receive"), 2);

  // The acknowledgement never reached the line; it is back at "b" and
  // resends.
  to_b.send_keepalive();
  b->pass();
  to_b.send("RECEIVE:6;id:L1;password:p1;srcnum:999;msg:second");
  b->pass();
  auto got = to_b.collect(300);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), "RECEIVE 6 OK");
  EXPECT_EQ(db().count("receive", "msg='second'"), 1);
}

// "a" fell silent holding two destinations of a prepared job and a running
// scheduled job; "c" is alive and holds one destination. "b" takes over what
// "a" held, once, and sends it through its own line; what "c" holds stays.
TEST_F(Instances, WorkOfADeadInstanceIsTakenOverOnceAndCounted) {
  const int32_t t = now();
  db().exec("insert into heartbeat (name,beat) values ('a',unix_timestamp()-100),"
            "('c',unix_timestamp()+1000)");
  db().exec("insert into prov (id,prov) values (1,'P1')");
  db().exec("insert into mivo (id,name,password,provider) values (2,'L2','p2',1)");
  db().exec("insert into message (id,type,`over`,msg,prov) values (10,100,1,'prepared','0')");
  db().exec("insert into sends (id,messageid,telnum,sending_line,instance,`over`) values "
            "(1,10,'101',1,'a',0),(2,10,'102',1,'a',0),(3,10,'103',0,'',0),"
            "(4,10,'104',0,'',1),(5,10,'105',9,'c',0)");
  db().exec("insert into message (id,type,`over`,msg,prov,tel,crontime,instance) values "
            "(20,3,1,'scheduled','P1','201,202,203'," + std::to_string(t - 500) + ",'a')");
  db().exec("insert into sends (id,messageid,telnum,provider,`over`) values "
            "(21,20,'201',1,1),(22,20,'202',1,0)");

  b->clock.set(t);
  b->start();
  SmsGateway gw("L2", "p2");
  b->clock.before_wait = SmsGateway::answer_all(b->port(), {&gw});
  gw.peer().send(b->port(), keepalive_of("L2", "p2"));
  for (int i = 0; i < 40 && col("select count(*) from sends where `over`=0 and "
                                "messageid in (10,20) and id!=5") != "0";
       ++i) {
    b->pass();
  }
  b->clock.before_wait = nullptr;

  // Every destination "a" left is sent once by line 2; the one already
  // sent is not sent again, and the one that "c" holds is left to it.
  EXPECT_EQ(col("select group_concat(id order by id) from sends where `over`=1 and mivoid=2 and "
                "id<=22"),
            "1,2,3,22");
  auto sent = gw.sends();
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(sent, (std::vector<std::string>{"101", "102", "103", "202", "203"}));
  EXPECT_EQ(col("select count(*) from sends where messageid=20 and telnum='203' and `over`=1"),
            "1");
  EXPECT_EQ(col("select concat(`over`,sending_line,instance) from sends where id=5"), "09c");
  // The two destinations of the prepared job that "a" had started were in
  // flight there and count as taken over; the open row of the running job
  // (its SEND never went out) and 203 (no row yet) merely resumed. The
  // scheduled job is closed, the prepared one waits for "c".
  EXPECT_EQ(b->worker->stats.takeovers, 2u);
  EXPECT_EQ(b->worker->stats.resumed_destinations, 1u);
  EXPECT_EQ(col("select concat(taken,taken_by) from heartbeat where name='a'"), "2b");
  EXPECT_EQ(col("select `over` from message where id=20"), "2");
  EXPECT_EQ(col("select `over` from message where id=10"), "1");

  // Once "c" ends its destination, the sweep closes the prepared job.
  db().exec("update sends set `over`=1 where id=5");
  b->clock.advance(kSweepSeconds);
  b->pass();
  EXPECT_EQ(col("select `over` from message where id=10"), "2");
  // The take-over happens once: more passes take nothing more.
  b->clock.advance(60);
  b->pass();
  EXPECT_EQ(b->worker->stats.takeovers, 2u);
}

// Two live instances share a prepared job: each takes its own slice of the
// destinations first (ids even for "a", odd for "b"), then the other's from
// the far end; each destination is sent once and few claims are lost. Alone,
// an instance takes them in id order.
TEST_F(Instances, TwoInstancesTakeASharedJobFromDifferentSlices) {
  db().exec("insert into prov (id,prov) values (1,'P1')");
  db().exec("insert into mivo (id,name,password,provider) values (1,'L1','p1',1),(2,'L2','p2',1)");
  db().exec("insert into message (id,type,`over`,msg,prov) values (10,100,0,'shared','1')");
  std::string rows;
  for (int id = 1; id <= 40; ++id) {
    rows += (id > 1 ? "," : "") + std::string("(") + std::to_string(id) + ",10,'6" +
            std::to_string(100 + id) + "')";
  }
  db().exec("insert into sends (id,messageid,telnum) values " + rows);
  a->start();
  b->start();
  SmsGateway ga("L1", "p1"), gb("L2", "p2");
  a->clock.before_wait = SmsGateway::answer_all(a->port(), {&ga});
  b->clock.before_wait = SmsGateway::answer_all(b->port(), {&gb});
  ga.peer().send(a->port(), keepalive_of("L1", "p1"));
  gb.peer().send(b->port(), keepalive_of("L2", "p2"));
  a->pass();
  b->pass();
  a->worker->send_engine.send_sms_init(*a->worker, 0);
  b->worker->send_engine.send_sms_init(*b->worker, 0);
  for (int i = 0; i < 200 && col("select count(*) from sends where `over`=0") != "0"; ++i) {
    a->pass();
    b->pass();
  }
  EXPECT_EQ(col("select count(*) from sends where `over`=0"), "0");
  ASSERT_FALSE(ga.sends().empty());
  ASSERT_FALSE(gb.sends().empty());
  EXPECT_EQ(ga.sends().front(), "6102");
  EXPECT_EQ(gb.sends().front(), "6101");
  EXPECT_EQ(ga.sends().size() + gb.sends().size(), 40u) << "a destination went twice";
  const uint64_t lost = a->worker->stats.claims_lost + b->worker->stats.claims_lost;
  EXPECT_EQ(a->worker->stats.claims_won + b->worker->stats.claims_won, 40u);
  EXPECT_LE(lost, 2u);

  // "b" alone (the heartbeat of "a" is old): a new job in id order.
  db().exec("update heartbeat set beat=unix_timestamp()-100 where name='a'");
  db().exec("insert into message (id,type,`over`,msg,prov) values (11,100,0,'alone','1')");
  db().exec("insert into sends (id,messageid,telnum) values (41,11,'6141'),(42,11,'6142')");
  b->worker->send_engine.send_sms_init(*b->worker, 11);
  for (int i = 0; i < 20 && col("select count(*) from sends where `over`=0") != "0"; ++i) b->pass();
  const std::vector<std::string> sent = gb.sends();
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(sent.end() - 2, sent.end()),
            (std::vector<std::string>{"6141", "6142"}));
}

// The claim of a silent instance's work is committed but its reply is lost:
// the claim fails to its caller, and the next pass finds its own change
// (`taken_by`) and takes the work over once; nobody else takes it.
TEST_F(Instances, ATakeOverWhoseClaimReplyWasLostIsFinishedAtTheNextPass) {
  const int32_t t = now();
  db().exec("insert into heartbeat (name,beat) values ('a',unix_timestamp()-100)");
  db().exec("insert into message (id,type,`over`,msg,tel,instance) values "
            "(20,3,1,'scheduled','201','a')");
  b->start();
  int lost = 0;
  b->worker->db.error_hook = [&](const char* sql) -> unsigned {
    if (strstr(sql, "update heartbeat set taken=1") == nullptr || lost++ > 0) return 0;
    db().exec(sql);  // committed on the server...
    return 2013;     // ...and the reply never came
  };
  b->worker->cluster.pass(*b->worker, t + kHeartbeatSeconds);
  EXPECT_EQ(lost, 1);
  EXPECT_EQ(col("select concat(taken,taken_by) from heartbeat where name='a'"), "1b");
  EXPECT_EQ(col("select instance from message where id=20"), "a");
  b->worker->db.error_hook = nullptr;
  b->worker->cluster.pass(*b->worker, t + 2 * kHeartbeatSeconds);
  EXPECT_EQ(col("select instance from message where id=20"), "b");
  EXPECT_EQ(col("select concat(taken,taken_by) from heartbeat where name='a'"), "2b");
  EXPECT_EQ(b->worker->stats.resumed_destinations, 0u);
  EXPECT_NE(std::find(b->worker->scheduler.resume.begin(), b->worker->scheduler.resume.end(), 20),
            b->worker->scheduler.resume.end());
}

// "a" is frozen for 45 s (its heartbeat stops) and "b" takes it over. When
// "a" goes on, it finds out before it serves anything: the SMS waiting in
// its socket is left to the line's resend (to "b"), and its worker ends.
TEST_F(Instances, APausedInstanceFindsOutItWasTakenOverBeforeItActs) {
  db().exec("insert into mivo (id,name,password,provider) values (1,'L1','p1',1)");
  a->start();
  b->start();
  GatewayLine line(a->port(), "L1", "p1");
  line.send_keepalive();
  a->pass();
  bool ended = false;
  a->worker->cluster.end_worker_hook = [&] { ended = true; };
  // Frozen: its last beat grows old, and "b" takes it over.
  db().exec("update heartbeat set beat=unix_timestamp()-45 where name='a'");
  b->clock.advance(kHeartbeatSeconds);
  b->pass();
  ASSERT_EQ(col("select taken from heartbeat where name='a'"), "2");
  // Back: a report waits in its socket.
  a->clock.advance(45);
  line.send("RECEIVE:9;id:L1;password:p1;srcnum:999;msg:after the freeze");
  a->pass();
  EXPECT_TRUE(ended);
  EXPECT_EQ(db().count("receive"), 0);
  EXPECT_EQ(col("select taken from heartbeat where name='a'"), "2") << "beat over taken";
  // The next worker of "a" starts as after a restart and says it was taken.
  auto again = std::make_unique<WorkerHarness>("inst_a2");
  again->cfg.instance = "a";
  again->cfg.dbname = a->db.name();
  again->start();
  EXPECT_EQ(again->worker->stats.taken_over, 1u);
  EXPECT_EQ(col("select concat(taken,taken_by) from heartbeat where name='a'"), "0");
}

// The instances' clocks disagree by 40 s: silence is judged by the
// database's clock, so neither takes the other over while both beat.
TEST_F(Instances, ClocksThatDisagreeTakeNobodyOver) {
  a->clock.set(now() - 40);
  a->start();
  b->start();
  for (int i = 0; i < 12; ++i) {
    a->clock.advance(kHeartbeatSeconds);
    b->clock.advance(kHeartbeatSeconds);
    a->pass();
    b->pass();
  }
  EXPECT_EQ(a->worker->stats.takeovers + b->worker->stats.takeovers, 0u);
  EXPECT_EQ(col("select sum(taken) from heartbeat"), "0");
}

// A gateway moves from live "a" to live "b": "a" stops using its line at its
// next heartbeat pass, without waiting for the silence limit.
TEST_F(Instances, ALineThatMovesAwayLeavesTheInstanceItLeft) {
  db().exec("insert into mivo (id,name,password,provider) values (1,'L1','p1',1)");
  a->start();
  b->clock.set(now());
  b->start();
  GatewayLine line(a->port(), "L1", "p1");
  line.send_keepalive();
  a->pass();
  ka_line* at_a = a->worker->registry.find_by_id(1);
  ASSERT_TRUE(at_a->alive && at_a->login);
  GatewayLine moved(b->port(), "L1", "p1");
  moved.send_keepalive();
  b->pass();
  a->clock.advance(kHeartbeatSeconds);
  a->worker->cluster.pass(*a->worker, a->clock.now());
  EXPECT_FALSE(at_a->alive || at_a->login);
  EXPECT_TRUE(b->worker->registry.find_by_id(1)->login);
}

sockaddr_in addr_of(const char* ip, int port) {
  sockaddr_in p{};
  p.sin_family = AF_INET;
  inet_pton(AF_INET, ip, &p.sin_addr);
  p.sin_port = htons(static_cast<uint16_t>(port));
  return p;
}

uint64_t served(const WorkerHarness& h, const char* keyword) {
  for (const auto& [k, n] : h.worker->stats.datagrams)
    if (k != nullptr && strcmp(k, keyword) == 0) return n;
  return 0;
}

// The peers as given after start-up (their ports are known only then).
void set_peers(WorkerHarness& h, std::vector<sockaddr_in> peers) {
  h.worker->cfg.peers = std::move(peers);
  h.worker->cluster.take_peers(*h.worker);
}

TEST_F(Instances, WebCommandsArePassedOnMarkedAndAMarkedOneGoesNoFurther) {
  UdpPeer web, peer;
  a->cfg.peers = {addr_of("127.0.0.1", peer.port())};
  a->start();
  EXPECT_EQ(a->roundtrip("CRON", &web).value_or("-"), "OK");
  EXPECT_EQ(peer.recv(300).value_or("-"), "PASSED-ON CRON");
  // Marked, from the peer: served, and passed on to nobody.
  EXPECT_EQ(a->roundtrip("PASSED-ON CRON", &peer).value_or("-"), "OK");
  EXPECT_EQ(peer.recv(200).value_or("-"), "-");
  EXPECT_EQ(served(*a, "CRON"), 2u);
  // Unmarked from the peer's own address and port: a web command like any
  // (whether it was passed on never depends on addresses).
  a->deliver("CRON", &peer);
  std::vector<std::string> got{peer.recv(300).value_or("-"), peer.recv(300).value_or("-")};
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"OK", "PASSED-ON CRON"}));
  // A relay start concerns only its sender.
  a->roundtrip("START 7 127.0.0.1 9", &web);
  EXPECT_EQ(peer.recv(200).value_or("-"), "-");
  // The mark carries only a web command, never a START, never itself twice:
  // anything else so marked is dropped unserved and unanswered.
  const uint64_t relays_before = a->worker->relays.size();
  for (const std::string cmd : {"PASSED-ON START 8 127.0.0.1 9", "PASSED-ON PASSED-ON CRON",
                                "PASSED-ON req:1;id:L1;pass:p;", "PASSED-ON ", "PASSED-ON OK"}) {
    EXPECT_EQ(a->roundtrip(cmd, &peer, 100).value_or("-"), "-") << cmd;
  }
  EXPECT_EQ(a->worker->relays.size(), relays_before);
  EXPECT_EQ(served(*a, "CRON"), 3u);
  EXPECT_EQ(served(*a, "START"), 1u);
}

// The mark opens nothing the guard closes: a marked command from outside
// loopback and `$webhosts` is refused like an unmarked one (dispatched
// directly, on a socket that sends nothing: a test cannot use such an
// address).
TEST_F(Instances, AMarkedCommandFromAStrangerIsRefused) {
  a->cfg.peers = {addr_of("127.0.0.1", free_udp_port())};
  a->start();
  Worker& w = *a->worker;
  const int sock = w.phpsock;
  w.phpsock = -1;
  Datagram d;
  d.text = "PASSED-ON mivo";
  d.len = strlen(d.text);
  d.from = addr_of("198.51.100.7", 5000);
  d.fromlen = sizeof d.from;
  const uint64_t sent = datagrams_sent_total();
  dispatch(w, d);
  w.phpsock = sock;
  EXPECT_EQ(w.stats.web_refused, 1u);
  EXPECT_EQ(datagrams_sent_total(), sent);
}

// Instances that reach each other by addresses other than the ones their
// datagrams come from (127.0.0.x aliases: the replies and passed-on
// commands leave from 127.0.0.1): one command is served once by each.
TEST_F(Instances, APassedOnCommandIsServedOncePerInstanceWhateverTheAddresses) {
  auto c = std::make_unique<WorkerHarness>("inst_c");
  c->cfg.instance = "c";
  c->cfg.dbname = a->db.name();
  a->start();
  b->clock.set(now());
  b->start();
  c->clock.set(now());
  c->start();
  struct Case {
    const char* name;
    std::vector<WorkerHarness*> instances;
  };
  for (const Case& k : {Case{"two naming each other", {a.get(), b.get()}},
                        Case{"three naming each other", {a.get(), b.get(), c.get()}}}) {
    SCOPED_TRACE(k.name);
    int alias = 2;
    for (WorkerHarness* h : k.instances) {
      std::vector<sockaddr_in> peers;
      for (WorkerHarness* o : k.instances) {
        if (o == h) continue;
        const std::string ip = "127.0.0." + std::to_string(alias++);
        peers.push_back(addr_of(ip.c_str(), o->port()));
      }
      set_peers(*h, peers);
      EXPECT_EQ(h->worker->cluster.peers().size(), k.instances.size() - 1);
    }
    std::vector<uint64_t> mivo_before, report_before;
    for (WorkerHarness* h : k.instances) {
      mivo_before.push_back(served(*h, "mivo"));
      report_before.push_back(served(*h, "report_init"));
    }
    UdpPeer web;
    web.send(k.instances[0]->port(), "mivo");
    web.send(k.instances.back()->port(), "report_init");
    pump(k.instances);
    for (size_t i = 0; i < k.instances.size(); ++i) {
      EXPECT_EQ(served(*k.instances[i], "mivo") - mivo_before[i], 1u) << i;
      EXPECT_EQ(served(*k.instances[i], "report_init") - report_before[i], 1u) << i;
    }
    EXPECT_EQ(web.recv(300).value_or("-"), "OK");
    EXPECT_EQ(web.recv(300).value_or("-"), "OK");
  }
}

// `$peers` naming the server itself (its own port on loopback, on another
// loopback address, on "this host"): left out and logged; the command is
// served once.
TEST_F(Instances, PeersNamingTheServerItselfAreLeftOut) {
  a->start();
  const int own = a->port();
  const int other = free_udp_port();
  set_peers(*a, {addr_of("127.0.0.1", own), addr_of("127.0.0.9", own), addr_of("0.0.0.0", own),
                 addr_of("127.0.0.1", other)});
  ASSERT_EQ(a->worker->cluster.peers().size(), 1u);
  EXPECT_EQ(ntohs(a->worker->cluster.peers()[0].sin_port), other);
  UdpPeer web;
  web.send(own, "mivo");
  pump({a.get()});
  EXPECT_EQ(served(*a, "mivo"), 1u);
  EXPECT_EQ(web.recv(300).value_or("-"), "OK");
}

// "a" takes the first free card between "b"'s look for one and its claim:
// "b" leaves that card and recharges with the next one.
TEST_F(Instances, ACardTakenByAnotherInstanceMeanwhileIsPassedOver) {
  UdpPeer gateway;
  db().exec("insert into mivo (id,name,password,provider,host,port,voip_state) values "
            "(2,'L2','p2',1,'127.0.0.1'," + std::to_string(gateway.port()) + ",'IDLE')");
  db().exec("insert into recharge_card (id,card,prov_id,used) values (1,'1111',1,0),(2,'2222',1,0)");
  b->start();
  db().exec("update mivo set voip_state='IDLE' where id=2");  // the start-up cleared it
  bool raced = false;
  b->worker->db.fail_hook = [&](const char* sql) {
    if (!raced && strncmp(sql, "update recharge_card set used=2", 31) == 0) {
      raced = true;
      db().exec("update recharge_card set used=2,mivoid=1,instance='a' where id=1");
    }
    return false;
  };
  EXPECT_EQ(do_recharge(*b->worker, 0, 2, 1, 0, "*123*", "#", "ok", "", "", 0), 0);
  b->worker->db.fail_hook = nullptr;
  EXPECT_TRUE(raced);
  EXPECT_EQ(col("select group_concat(concat(id,':',used,':',mivoid,':',instance) order by id) "
                "from recharge_card"),
            "1:2:1:a,2:2:2:b");
  std::vector<std::string> jobs;
  for (const ussd_job& j : b->worker->ussd_jobs.auto_ussd_head)
    jobs.push_back(std::string(j.cmd) + " " + std::to_string(j.card_id));
  EXPECT_EQ(jobs, std::vector<std::string>{"*123*2222# 2"});
}

// The card's claim is committed but its reply is lost: the row says the
// card is this instance's for this line, so it is used, not left held.
TEST_F(Instances, ACardClaimWhoseReplyWasLostIsSettledByItsRow) {
  UdpPeer gateway;
  db().exec("insert into mivo (id,name,password,provider,host,port,voip_state) values "
            "(2,'L2','p2',1,'127.0.0.1'," + std::to_string(gateway.port()) + ",'IDLE')");
  db().exec("insert into recharge_card (id,card,prov_id,used) values (1,'1111',1,0)");
  b->start();
  db().exec("update mivo set voip_state='IDLE' where id=2");
  int lost = 0;
  b->worker->db.error_hook = [&](const char* sql) -> unsigned {
    if (strncmp(sql, "update recharge_card set used=2", 31) != 0 || lost++ > 0) return 0;
    db().exec(sql);
    return 2013;
  };
  EXPECT_EQ(do_recharge(*b->worker, 0, 2, 1, 0, "*123*", "#", "ok", "", "", 0), 0);
  b->worker->db.error_hook = nullptr;
  EXPECT_EQ(lost, 1);
  EXPECT_EQ(col("select concat(used,':',mivoid,':',instance) from recharge_card"), "2:2:b");
  std::vector<std::string> jobs;
  for (const ussd_job& j : b->worker->ussd_jobs.auto_ussd_head)
    jobs.push_back(std::string(j.cmd) + " " + std::to_string(j.card_id));
  EXPECT_EQ(jobs, std::vector<std::string>{"*123*1111# 1"});
}

// With or without a `system` row, the first instance to see the new day
// resets the allowances; the other, later, resets nothing again.
TEST_F(Instances, TheDailyAllowanceIsResetOnceAmongInstances) {
  for (const char* system : {"insert into `system` (id,this_day) values (1,5)", ""}) {
    if (*system == '\0') SetUp();  // a database of its own
    if (*system != '\0') db().exec(system);
    db().exec("insert into mivo (id,name,password,count_limit_d,remain_count_d) values "
              "(1,'L1','p1',10,0)");
    a->start();
    b->clock.set(now());
    b->start();
    remain_count_day_check(*a->worker, now());
    EXPECT_EQ(col("select remain_count_d from mivo"), "10") << system;
    db().exec("update mivo set remain_count_d=4");  // spent since
    remain_count_day_check(*b->worker, now());
    EXPECT_EQ(col("select remain_count_d from mivo"), "4") << system;
    EXPECT_EQ(col("select this_day from `system`"), std::to_string(now() / 86400)) << system;
  }
}

// A plan comes due: "a" runs it for its line and moves its time on; "b",
// whose first pass comes after that, still runs it once for its own line.
TEST_F(Instances, EachInstanceRunsADuePlanOnceForItsOwnLines) {
  const int32_t t = now();
  db().exec("insert into auto_ussd (id,prov_id,type,auto_sms_num,auto_sms_msg,crontime,"
            "recharge_con_type,next_time) values (1,1,1,'555','BAL',60,0," +
            std::to_string(t + 1000) + ")");
  a->start();
  b->clock.set(t);
  b->start();
  db().exec("insert into mivo (id,name,password,provider,alive,gsm_status,instance) values "
            "(1,'L1','p1',1,1,'LOGIN','a'),(2,'L2','p2',1,1,'LOGIN','b')");
  auto_ussd_check(*a->worker, t + 1005);
  auto_ussd_check(*b->worker, t + 1030);
  auto_ussd_check(*a->worker, t + 1070);
  auto_ussd_check(*b->worker, t + 1100);
  EXPECT_EQ(col("select group_concat(mivoid order by mivoid) from message"), "1,2");
  EXPECT_EQ(col("select next_time from auto_ussd"), std::to_string(t + 1005 + 3600));
}

// Cards held by an instance silent for more than 10 minutes are freed by a
// live instance's sweep, each named in the log; a name without a heartbeat
// row counts as silent from when it is found. The cards of a live instance
// and this instance's own stay held.
TEST_F(Instances, CardsOfAnInstanceSilentForTenMinutesAreFreed) {
  const int32_t t = now();
  constexpr int32_t kNoRow = -1;
  struct Case {
    const char* holder;
    int32_t silent;  // seconds since its beat at the first sweep
    const char* first;  // `used` after the first sweep
    const char* later;  // and 601 s later (a live instance beat meanwhile)
  } cases[] = {
      {"old", 601, "0", "0"},
      {"recent", 100, "2", "0"},
      {"gone", kNoRow, "2", "0"},
      {"c", 0, "2", "2"},
      {"b", 0, "2", "2"},
  };
  b->start();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    if (c.silent != kNoRow && std::string(c.holder) != "b") {
      db().exec("insert into heartbeat (name,beat) values ('" + std::string(c.holder) +
                "',unix_timestamp()-" + std::to_string(c.silent) + ")");
    }
    db().exec("insert into recharge_card (id,card,prov_id,used,mivoid,instance) values (" +
              std::to_string(i + 1) + ",'" + std::to_string(i + 1111) + "',1,2," +
              std::to_string(i + 1) + ",'" + c.holder + "')");
  }
  const size_t mark = log_size();
  auto used = [&](size_t i) {
    return col("select used from recharge_card where id=" + std::to_string(i + 1));
  };
  b->worker->cluster.pass(*b->worker, t);
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(used(i), cases[i].first) << cases[i].holder;
  }
  // 601 s go by on the database's clock; "c" beat meanwhile.
  db().exec("update heartbeat set beat=beat-601 where name!='c'");
  db().exec("update heartbeat set beat=unix_timestamp() where name='c'");
  b->worker->cluster.pass(*b->worker, t + 601);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(used(i), c.later) << c.holder;
    const std::string freed = "card " + std::to_string(i + 1) + " (line " + std::to_string(i + 1) +
                              ") held by instance " + c.holder;
    EXPECT_EQ(log_count(freed, mark), std::string(c.later) == "0" ? 1 : 0) << c.holder;
  }
  EXPECT_EQ(col("select count(*) from recharge_card where used=0 and instance!=''"), "0");
}

// Work held by a name that has no heartbeat row (the table emptied, the
// database moved) is taken over as a silent instance's is, 30 s after the
// name is found without one; "a", alive, beats again in time and keeps its.
TEST_F(Instances, WorkOfANameWithoutAHeartbeatRowIsTakenOver) {
  const int32_t t = now();
  b->start();
  db().exec("insert into message (id,type,`over`,msg,prov) values (10,100,1,'prepared','0')");
  db().exec("insert into sends (id,messageid,telnum,sending_line,instance,`over`) values "
            "(1,10,'101',1,'gone',0),(2,10,'102',3,'a',0)");
  db().exec("insert into message (id,type,`over`,msg,tel,instance) values "
            "(20,3,1,'scheduled','201','gone')");
  b->worker->cluster.pass(*b->worker, t);
  EXPECT_EQ(col("select group_concat(name order by name) from heartbeat"), "a,b,gone");
  // 31 s go by on the database's clock; "a" beat meanwhile.
  db().exec("update heartbeat set beat=beat-31 where name!='a'");
  b->worker->cluster.pass(*b->worker, t + kInstanceSilentSeconds + 1);
  EXPECT_EQ(col("select group_concat(concat(id,':',sending_line,':',instance) order by id) "
                "from sends"),
            "1:0:,2:3:a");
  EXPECT_EQ(col("select instance from message where id=20"), "b");
  EXPECT_EQ(col("select group_concat(concat(name,':',taken) order by name) from heartbeat"),
            "a:0,b:0,gone:2");
}

}  // namespace
}  // namespace zovezeri::testing
