// The message scheduler and its send dialogue, driven as the peers drive
// them: jobs queued in a real `message` table, gateways on loopback sockets
// answering the dialogue, rows checked in MariaDB, time moved by the fake
// clock. The gateways answer from the clock's before_wait hook, so every
// wait of the dialogue's nested loop lets them read and reply.
#include "outbound/scheduler.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>
#include <fstream>
#include <iterator>
#include <sstream>

#include "core/main_loop.h"
#include "inbound/auto_send.h"
#include "inbound_fixture.h"
#include "lines/registry.h"
#include "outbound/dialogue.h"
#include "outbound/outbound.h"
#include "support/gateway_line.h"
#include "support/sms_gateway.h"

namespace zovezeri::testing {
namespace {

// Lines 11 and 12 of provider 1, 13 of provider 2, 14 of provider 7 (the
// provider ids have a gap), 15 of provider 9 (no `prov` row).
struct LineDef {
  int id;
  const char* name;
  int provider;
};
constexpr LineDef kLines[] = {
    {11, "L11", 1}, {12, "L12", 1}, {13, "L13", 2}, {14, "L14", 7}, {15, "L15", 9}};

class SchedulerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    world_ = new InboundWorld("scheduler");
    world_->h->start();
  }
  static void TearDownTestSuite() { delete world_; }

  void SetUp() override {
    gw_.clear();
    for (const char* t :
         {"message", "sends", "receiver", "recvgroup", "prov", "mivo", "receive", "auto"}) {
      db().exec(std::string("delete from ") + t);
    }
    db().exec(
        "insert into prov (id,prov,inter,local) values (1,'P1','+86','0'),(2,'P2','+1',''),"
        "(7,'P7','+7','')");
    for (const LineDef& l : kLines) {
      gw_.push_back(std::make_unique<SmsGateway>(l.name, std::string("pw") + l.name));
    }
    h().clock.before_wait = nullptr;
    // Replies left over from the previous job are not this test's.
    char buf[4096];
    while (recv(w().phpsock, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
    w().auto_send.reset();
    world_->scripts();
  }
  void TearDown() override { h().clock.before_wait = nullptr; }

  static WorkerHarness& h() { return *world_->h; }
  static Worker& w() { return world_->w(); }
  static TestDb& db() { return h().db; }
  SmsGateway& gw(int id) {
    for (size_t i = 0; i < std::size(kLines); ++i) {
      if (kLines[i].id == id) return *gw_[i];
    }
    throw std::runtime_error("no line");
  }

  // Logs the lines in (alive, LOGIN, the gateway's loopback address).
  void login(std::initializer_list<int> ids, const std::string& extra_cols = "",
             const std::string& extra_vals = "") {
    for (int id : ids) {
      for (const LineDef& l : kLines) {
        if (l.id != id) continue;
        db().exec(
            "insert into mivo (id,name,password,provider,host,port,alive,gsm_status,"
            "keepalive_time_t" +
            extra_cols + ") values (" + std::to_string(id) + ",'" + l.name + "','pw" + l.name +
            "'," + std::to_string(l.provider) + ",'127.0.0.1'," + std::to_string(gw(id).port()) +
            ",1,'LOGIN'," + std::to_string(h().clock.now()) + extra_vals + ")");
      }
    }
  }
  // The gateways answer at every wait of the server's loops.
  void answering(std::initializer_list<int> ids) {
    std::vector<SmsGateway*> gs;
    for (int id : ids) gs.push_back(&gw(id));
    h().clock.before_wait = SmsGateway::answer_all(h().port(), gs);
  }
  void silent(std::initializer_list<int> ids) {
    for (int id : ids) gw(id).silent = true;
    answering(ids);
  }
  // Queues a job due now; returns its id.
  int job(const std::string& cols, const std::string& vals) {
    db().exec("insert into message (crontime," + cols + ") values (" +
              std::to_string(h().clock.now() - 1) + "," + vals + ")");
    return std::stoi(db().scalar("select max(id) from message"));
  }
  // "telnum|provider|recvid|recvlev|mivoid" of every `sends` row, sorted.
  std::vector<std::string> sends() {
    std::vector<std::string> out;
    for (const Row& r : db().rows("select telnum,provider,recvid,recvlev,mivoid from sends")) {
      out.push_back(*r[0] + "|" + *r[1] + "|" + *r[2] + "|" + *r[3] + "|" + *r[4]);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // Runs the scheduler once; then every gateway reads what came last
  // ("DONE").
  int run() {
    const int r = checkcron(w());
    for (auto& g : gw_) g->pump(h().port());
    return r;
  }
  std::string over(int id) {
    return db().scalar("select `over` from message where id=" + std::to_string(id));
  }
  // The lines that were offered the text.
  std::set<int> offered() {
    std::set<int> out;
    for (const LineDef& l : kLines) {
      if (!gw(l.id).got("MSG").empty()) out.insert(l.id);
    }
    return out;
  }

  static InboundWorld* world_;
  std::vector<std::unique_ptr<SmsGateway>> gw_;
};
InboundWorld* SchedulerTest::world_ = nullptr;

// ---- expansion ----

struct ExpansionCase {
  const char* name;
  std::vector<std::string> setup;  // statements before the job
  std::string cols, vals;          // the job's columns
  std::vector<std::string> rows;   // expected `sends` rows
  std::set<int> offered;           // lines that get "MSG"
};

TEST_F(SchedulerTest, ExpandsEveryTypeIntoSendsRows) {
  const std::string receivers =
      "insert into receiver (id,tel,provider,tel1,provider1,tel2,provider2) values "
      "(3,'333',1,'3331',1,'3332',2),(5,'555',2,'5551',2,'',0),(7,'+86777',1,'',0,'',0),"
      "(8,'777',1,'',0,'',0),(9,'+4999',7,'999',7,'99',9)";
  const std::vector<ExpansionCase> cases = {
      {"type 0: first numbers only when the other lists are empty",
       {receivers},
       "type,receiverid,receiverid1,receiverid2",
       "0,'3,5','',''",
       {"+1555|2|5|0|0", "+86333|1|3|0|0"},
       {11, 12, 13}},
      {"type 0: each list names its own number; junk in a list is dropped",
       {receivers},
       "type,receiverid,receiverid1,receiverid2",
       "0,'3) or (1=1','5, 3','x,9'",
       {"+15551|2|5|1|0", "+863331|1|3|1|0", "99|9|9|2|0"},
       {11, 12, 13, 15}},
      {"type 0: two receivers with one number give one row",
       {receivers},
       "type,receiverid",
       "0,'7,8'",
       {"+86777|1|7|0|0"},
       {11, 12}},
      {"type 3: local and + kept, other digits prefixed",
       {},
       "type,prov,tel",
       "3,'P1','0123,+4455,789'",
       {"+4455|1|0|0|0", "+86789|1|0|0|0", "0123|1|0|0|0"},
       {11, 12}},
      {"type 3: an empty local prefix keeps only +",
       {},
       "type,prov,tel",
       "3,'P2','0123,+4455,789'",
       {"+10123|2|0|0|0", "+1789|2|0|0|0", "+4455|2|0|0|0"},
       {13}},
      {"type 3: a number with an apostrophe is stored as it stands",
       {},
       "type,prov,tel",
       "3,'P2','12\\'34'",
       {"+112'34|2|0|0|0"},
       {13}},
      {"type 4: the fixed line alone",
       {},
       "type,prov,tel,mivoid",
       "4,'1','111,222',12",
       {"+86111|1|0|0|0", "+86222|1|0|0|0"},
       {12}},
      {"type 5: the numbers in tel, through its line with that line's provider",
       {receivers},
       "type,tel,mivoid",
       "5,'321',13",
       {"+1321|2|0|0|0"},
       {13}},
      {"type 1: the receivers of the groups",
       {receivers, "insert into recvgroup (recvid,groupsid) values (3,2),(5,4),(9,2)"},
       "type,groupid,groupid1,groupid2",
       "1,'2','',''",
       {"+4999|7|9|0|0", "+86333|1|3|0|0"},
       {11, 12, 14}},
      {"other types: every receiver, all three numbers; a provider without a row unprefixed",
       {receivers},
       "type",
       "2",
       {"+15551|2|5|1|0", "+1555|2|5|0|0", "+13332|2|3|2|0", "+4999|7|9|0|0", "+7999|7|9|1|0",
        "+863331|1|3|1|0", "+86333|1|3|0|0", "+86777|1|7|0|0", "99|9|9|2|0"},
       {11, 12, 13, 14, 15}},
  };
  for (const ExpansionCase& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    for (const std::string& s : c.setup) db().exec(s);
    login({11, 12, 13, 14, 15});
    silent({11, 12, 13, 14, 15});
    const int id = job(c.cols, c.vals);
    EXPECT_EQ(run(), 0);
    std::vector<std::string> want = c.rows;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(sends(), want);
    EXPECT_EQ(offered(), c.offered);
    EXPECT_EQ(over(id), "2");
  }
}

TEST_F(SchedulerTest, AutomaticSendJobsGiveEveryLineItsOwnRow) {
  w().auto_send = std::make_unique<auto_send_t>();
  w().auto_send->auto_send_num = "800";
  w().auto_send->all_send_num = "900";
  login({11, 12, 13});
  silent({11, 12, 13});
  const int id = job("type,msg", "7,'ping'");
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(sends(), (std::vector<std::string>{"800|1|0|0|11", "800|1|0|0|12", "800|2|0|0|13"}));
  EXPECT_EQ(offered(), (std::set<int>{11, 12, 13}));
  EXPECT_EQ(over(id), "2");
  // Auto send is off: the follow-up drops the open type-7 jobs and queues none.
  EXPECT_EQ(db().count("message", "type=7 and `over`=0"), 0);

  db().exec("delete from sends");
  w().auto_send->auto_send = 1;
  w().auto_send->auto_send_timeout = 600;
  job("type,msg", "6,'all'");
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(sends(), (std::vector<std::string>{"900|1|0|0|11", "900|1|0|0|12", "900|2|0|0|13"}));
  // After another job with auto send on, one type-7 job is queued again.
  EXPECT_EQ(db().scalar("select crontime-" + std::to_string(h().clock.now()) +
                        " from message where type=7 and `over`=0"),
            "600");
}

TEST_F(SchedulerTest, NumberListsTrimmedAndUnusablePiecesDropped) {
  struct Case {
    const char* tel;  // an SQL expression
    std::vector<std::string> rows;
    const char* logged;  // the dropped piece the log names, or ""
  };
  const Case cases[] = {
      {"'0111, 222'", {"+86222|1|0|0|11", "0111|1|0|0|11"}, ""},
      {"' 0333 ,\t0444 ,, '", {"0333|1|0|0|11", "0444|1|0|0|11"}, ""},
      {"'abc,+,05'", {"05|1|0|0|11"}, "number \"abc\" not sent"},
      {"concat('06',char(0),'7,08')", {"08|1|0|0|11"}, "number \"06?7\" not sent"},
  };
  login({11});
  answering({11});
  for (const Case& c : cases) {
    db().exec("delete from sends");
    const int id = job("type,prov,tel", std::string("3,'P1',") + c.tel);
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(sends(), c.rows) << c.tel;
    EXPECT_EQ(db().count("sends", "`over`=1"), static_cast<long>(c.rows.size())) << c.tel;
    EXPECT_EQ(over(id), "2");
    if (c.logged[0] != '\0') {
      std::ifstream in(world_->dir() + "/dopost.log");
      const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_NE(log.find(c.logged), std::string::npos) << c.tel;
    }
  }
}

TEST_F(SchedulerTest, AutomaticSendNumbersHeldWhole) {
  db().exec(
      "insert into auto (auto_send,auto_send_num,auto_send_msg,auto_send_timeout) values "
      "(0,'13800000001,13800000002,13800000003','ping',1)");
  auto_send_init(w());
  login({11});
  answering({11});
  job("type,msg", "7,'ping'");
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(sends(), (std::vector<std::string>{"13800000001|1|0|0|11", "13800000002|1|0|0|11",
                                               "13800000003|1|0|0|11"}));
  EXPECT_EQ(db().count("sends", "`over`=1"), 3);
}

TEST_F(SchedulerTest, JobDueNowAndSentWithinItsSecondIsClosed) {
  login({11});
  answering({11});
  db().exec("insert into message (crontime,type,prov,tel) values (" +
            std::to_string(h().clock.now()) + ",3,'P1','01,02')");
  const int id = std::stoi(db().scalar("select max(id) from message"));
  const int32_t start = h().clock.now();
  EXPECT_EQ(run(), 0);
  ASSERT_EQ(h().clock.now(), start);  // every number sent within the second
  EXPECT_EQ(db().count("sends", "`over`=1"), 2);
  EXPECT_EQ(over(id), "2");
}

TEST_F(SchedulerTest, TooLongTextIsClosedUnsent) {
  login({11});
  silent({11});
  const int id = job("type,prov,tel,msg", "3,'P1','123',repeat('x',3480)");
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(over(id), "2");
  EXPECT_EQ(db().count("sends"), 0);
  EXPECT_TRUE(gw(11).received.empty());
  // A text that fits is sent whole.
  const int ok = job("type,prov,tel,msg", "3,'P1','123',repeat('y',3400)");
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(over(ok), "2");
  ASSERT_FALSE(gw(11).got("MSG").empty());
  EXPECT_EQ(gw(11).got("MSG")[0],
            "MSG " + std::to_string(ok) + " 3400 " + std::string(3400, 'y') + "\n");
}

TEST(IdList, RebuildsCommaListsFromIntegers) {
  EXPECT_EQ(id_list(""), "0");
  EXPECT_EQ(id_list("3,5"), "3,5");
  EXPECT_EQ(id_list(" 3 , 5 ,"), "3,5");
  EXPECT_EQ(id_list("1) or (1=1"), "0");
  EXPECT_EQ(id_list("7,1;drop table x,-2,99999999999"), "7,-2,2147483647");
}

// ---- timing and return values ----

TEST_F(SchedulerTest, ReturnValuesAndJobsNeverChosen) {
  login({11});
  silent({11});
  EXPECT_EQ(run(), 3600);
  // crontime 0 and stoptime 0: a send-engine job, never chosen.
  db().exec("insert into message (type,prov,tel,crontime,stoptime) values (3,'P1','1',0,0)");
  EXPECT_EQ(run(), 3600);
  const long now = h().clock.now();
  db().exec("insert into message (type,prov,tel,crontime) values (3,'P1','2'," +
            std::to_string(now + 90) + ")");
  EXPECT_EQ(run(), 90);
  // Past its stop time without having run: closed, nothing sent.
  db().exec("insert into message (type,prov,tel,crontime,stoptime) values (3,'P1','3'," +
            std::to_string(now - 100) + "," + std::to_string(now - 10) + ")");
  EXPECT_EQ(run(), 90);
  EXPECT_EQ(db().count("message", "tel='3' and `over`=2"), 1);
  EXPECT_EQ(db().count("sends"), 0);
  EXPECT_TRUE(gw(11).received.empty());
  EXPECT_EQ(db().count("message", "tel='1' and `over`=0"), 1);
}

// A job that finds no line is left exactly as it was: not claimed, no rows
// written and deleted, its time untouched, however often it is tried.
TEST_F(SchedulerTest, NoLineLoggedInLeavesTheJobAsItWas) {
  const int id = job("type,prov,tel,time", "3,'P1','1,2','2026-01-02 03:04:05'");
  const std::string row = "select concat(`over`,'|',time,'|',instance) from message where id=" +
                          std::to_string(id);
  const std::string before = db().scalar(row);
  std::vector<std::string> writes;
  w().db.fail_hook = [&](const char* sql) {
    if (strncmp(sql, "select", 6) != 0 && strncmp(sql, "SELECT", 6) != 0) writes.push_back(sql);
    return false;
  };
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(run(), 60);
    h().clock.advance(30);
  }
  w().db.fail_hook = nullptr;
  EXPECT_EQ(db().scalar(row), before);
  for (const std::string& sql : writes) {
    EXPECT_EQ(sql.find("sends"), std::string::npos) << sql;
    EXPECT_EQ(sql.find("set `over`=1"), std::string::npos) << sql;
  }
  EXPECT_EQ(db().count("sends"), 0);
}

// Only a line of another provider is online (the job's own lines are still
// offline after a registry reload): the job waits with its row as it was,
// and goes out once its line is back.
TEST_F(SchedulerTest, JobWhoseProviderHasNoOnlineLineWaits) {
  login({13});
  answering({11, 13});
  const int id = job("type,prov,tel,time", "3,'P1','0100,0200','2026-01-02 03:04:05'");
  const std::string row = "select concat(`over`,'|',time,'|',instance) from message where id=" +
                          std::to_string(id);
  const std::string before = db().scalar(row);
  EXPECT_EQ(run(), 60);
  EXPECT_EQ(db().scalar(row), before);
  EXPECT_EQ(db().count("sends"), 0);
  EXPECT_TRUE(gw(13).received.empty());
  login({11});
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(gw(11).sends().size(), 2u);
  EXPECT_EQ(over(id), "2");
}

// A worker that stops in the middle of a scheduled job: the next one
// resumes it from its rows. The number already sent is not sent again; the
// one in flight (its SEND out, no result stored) is sent again and counted;
// the open one is sent.
TEST_F(SchedulerTest, RestartResumesARunningJobFromItsRows) {
  login({11});
  answering({11});
  const std::string me = db().esc(w().cluster.name());
  const int id = job("type,prov,tel,`over`,instance", "3,'P1','0100,0200,0300',1,'" + me + "'");
  db().exec("insert into sends (messageid,telnum,provider,`over`,sending_line) values (" +
            std::to_string(id) + ",'0100',1,1,11),(" + std::to_string(id) + ",'0200',1,0,11),(" +
            std::to_string(id) + ",'0300',1,0,0)");
  const uint64_t counted = w().stats.resent_after_restart;
  w().cluster.resume_after_restart(w());
  EXPECT_EQ(w().stats.resent_after_restart - counted, 1u);
  EXPECT_EQ(run(), 0);
  std::vector<std::string> sent = gw(11).sends();
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(sent, (std::vector<std::string>{"0200", "0300"}));
  EXPECT_EQ(over(id), "2");
  EXPECT_EQ(db().count("sends", "messageid=" + std::to_string(id)), 3);
  EXPECT_EQ(db().count("sends", "`over`=1"), 3);
}

// The worker stalls while both lines answer SEND with OK: after the stall
// neither line times out on its waiting reply, so no number goes twice.
TEST_F(SchedulerTest, RepliesWaitingAfterAStallAreReadBeforeAnyTimeOut) {
  login({11, 12});
  const auto answer = SmsGateway::answer_all(h().port(), {&gw(11), &gw(12)});
  bool stalled = false;
  h().clock.before_wait = [&](int fd) {
    answer(fd);
    if (!stalled && gw(11).sends().size() == 1 && gw(12).sends().size() == 1) {
      stalled = true;
      h().clock.advance(10);  // the OKs came at the stall's start
    }
  };
  const int id = job("type,prov,tel", "3,'P1','0100,0200,0300,0400'");
  EXPECT_EQ(run(), 0);
  ASSERT_TRUE(stalled);
  std::vector<std::string> sent = gw(11).sends();
  for (const std::string& n : gw(12).sends()) sent.push_back(n);
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(sent, (std::vector<std::string>{"0100", "0200", "0300", "0400"}));
  EXPECT_EQ(over(id), "2");
}

// A result the database refuses is not logged as stored: it is written
// again until it is, and the number is not sent again meanwhile.
TEST_F(SchedulerTest, ARefusedResultIsWrittenAgainUntilStored) {
  login({11});
  answering({11});
  int refusals = 3;
  w().db.fail_hook = [&](const char* sql) {
    return strncmp(sql, "update sends set `over`=1", 25) == 0 && refusals-- > 0;
  };
  const int id = job("type,prov,tel", "3,'P1','0100'");
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(gw(11).sends(), std::vector<std::string>{"0100"});
  EXPECT_EQ(db().count("sends", "`over`=1"), 0);
  EXPECT_EQ(w().pending_results.size(), 1u);
  for (int i = 0; i < 4 && !w().pending_results.empty(); ++i) {
    h().clock.advance(kResultRetrySeconds);
    retry_send_results(w(), h().clock.now());
  }
  w().db.fail_hook = nullptr;
  EXPECT_TRUE(w().pending_results.empty());
  EXPECT_EQ(db().count("sends", "`over`=1 and messageid=" + std::to_string(id)), 1);
  EXPECT_EQ(gw(11).sends(), std::vector<std::string>{"0100"});
}

TEST_F(SchedulerTest, MainLoopRunsTheSchedulerOnCronAndSleepsAtMostItsWait) {
  UdpPeer web;
  db().exec("insert into message (type,prov,tel,crontime) values (3,'P1','1'," +
            std::to_string(h().clock.now() + 3) + ")");
  EXPECT_EQ(h().roundtrip("CRON", &web).value_or("-"), "OK");
  EXPECT_EQ(h().loop->timing().timeout, 3);
  db().exec("delete from message");
  h().deliver("CRON", &web);
  EXPECT_EQ(h().loop->timing().timeout, 5);  // 3600 capped

  // A due job runs within the pass, while the loop's own wait stays short.
  login({11});
  answering({11});
  const int id = job("type,prov,tel", "3,'P1','01,02'");
  h().deliver("CRON", &web);
  EXPECT_EQ(over(id), "2");
  EXPECT_EQ(db().count("sends", "`over`=1 and mivoid=11"), 2);
  EXPECT_EQ(h().loop->timing().timeout, 5);
}

// ---- the dialogue ----

TEST_F(SchedulerTest, TwoLinesShareFiveNumbers) {
  login({11, 12});
  answering({11, 12});
  const int id = job("type,prov,tel,msg", "3,'P1','01,02,03,04,05','hello'");
  EXPECT_EQ(run(), 0);

  std::vector<std::string> all = gw(11).sends();
  const std::vector<std::string> second = gw(12).sends();
  EXPECT_FALSE(all.empty());
  EXPECT_FALSE(second.empty());
  all.insert(all.end(), second.begin(), second.end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<std::string>{"01", "02", "03", "04", "05"}));
  EXPECT_EQ(db().count("sends", "`over`=1 and sms_no>=100 and mivoid in (11,12)"), 5);
  EXPECT_EQ(gw(11).got("DONE"), std::vector<std::string>{"DONE " + std::to_string(id) + "\n"});
  EXPECT_EQ(gw(12).got("DONE"),
            std::vector<std::string>{"DONE " + std::to_string(65536 + id) + "\n"});
  EXPECT_EQ(over(id), "2");
  // Unlimited allowances are neither refused nor written.
  EXPECT_EQ(db().count("mivo", "remain_count=-1 and remain_count_d=-1"), 2);
  // Every success announced once to the JSON script.
  std::multiset<std::string> announced;
  for (const auto& call : world_->scripts()) {
    if (call.size() == 3 && call[0] == "send_json.php" && call[1] == "send") {
      announced.insert(call[2]);
    }
  }
  std::multiset<std::string> ids;
  for (const Row& r : db().rows("select id from sends")) ids.insert(*r[0]);
  EXPECT_EQ(announced, ids);
}

TEST_F(SchedulerTest, PasswordThenSend) {
  login({11});
  gw(11).ask_password = true;
  answering({11});
  job("type,prov,tel", "3,'P1','01'");
  EXPECT_EQ(run(), 0);
  ASSERT_FALSE(gw(11).got("PASSWORD").empty());
  EXPECT_EQ(gw(11).got("PASSWORD")[0],
            "PASSWORD " + db().scalar("select max(id) from message") + " pwL11\n");
  EXPECT_EQ(gw(11).sends(), std::vector<std::string>{"01"});
  EXPECT_EQ(db().count("sends", "`over`=1"), 1);
}

TEST_F(SchedulerTest, ErrorStoresItsNumberAndHandsTheNumberOn) {
  // The error number follows the first colon after the sends id, wherever
  // it stands.
  for (const char* separator : {":", " no:", "  code: "}) {
    SCOPED_TRACE(separator);
    db().exec("delete from sends");
    db().exec("delete from message");
    db().exec("delete from mivo");
    for (auto& g : gw_) g->received.clear();
    login({11, 12});
    gw(11).errors["02"] = 21;
    gw(11).error_separator = separator;
    answering({11, 12});
    job("type,prov,tel", "3,'P1','01,02'");  // 02 at the head: L11 takes it first
    world_->scripts();
    const uint64_t failed = w().stats.sms_failed[Stats::kDialogue];
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(w().stats.sms_failed[Stats::kDialogue], failed) << "sent by another line: no failure";
    const Row r = db().rows("select `over`,mivoid,error_no from sends where telnum='02'")[0];
    EXPECT_EQ(*r[0], "1");
    EXPECT_EQ(*r[1], "12");
    EXPECT_EQ(r[2].value_or("NULL"), "21");
    const auto l11 = gw(11).sends();
    EXPECT_EQ(std::count(l11.begin(), l11.end(), "02"), 1);
    const auto l12 = gw(12).sends();
    EXPECT_EQ(std::count(l12.begin(), l12.end(), "02"), 1);
    EXPECT_EQ(db().count("sends", "`over`=1"), 2);
    // One web-hook call for the failure, one for each success.
    EXPECT_EQ(world_->scripts().size(), 3u);
  }
}

TEST(DialogueArgs, ErrorNumberAfterTheFirstColonBehindTheSendsId) {
  struct Case {
    const char* args;
    bool named;
    int sends_id, sms_no;
    std::optional<int> error_no;
  };
  const Case cases[] = {
      {"65537 12 7", true, 12, 7, std::nullopt},
      {"65537 12:21", true, 12, -1, 21},
      {"65537 12 no:21", true, 12, -1, 21},
      {"65537 12 no: 21 and:5", true, 12, -1, 21},
      {"65537 12 no:", true, 12, -1, std::nullopt},
      {"65537 12", true, 12, -1, std::nullopt},
      {"65537:12", false, 0, -1, std::nullopt},
      {"", false, 0, -1, std::nullopt},
  };
  for (const Case& c : cases) {
    const DialogueArgs a = parse_dialogue_args(c.args);
    EXPECT_EQ(a.named, c.named) << c.args;
    EXPECT_EQ(a.sends_id, c.sends_id) << c.args;
    EXPECT_EQ(a.sms_no, c.sms_no) << c.args;
    EXPECT_EQ(a.error_no, c.error_no) << c.args;
  }
}

TEST_F(SchedulerTest, ErrorWithoutAnotherLineGoesOnWithTheNextNumber) {
  login({11});
  gw(11).errors["03"] = 7;
  answering({11});
  job("type,prov,tel", "3,'P1','01,02,03'");
  const uint64_t failed = w().stats.sms_failed[Stats::kDialogue];
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(w().stats.sms_failed[Stats::kDialogue], failed + 1) << "03 failed for good";
  EXPECT_EQ(gw(11).sends(), (std::vector<std::string>{"03", "02", "01"}));
  EXPECT_EQ(db().scalar("select concat(`over`,'/',error_no) from sends where telnum='03'"), "0/7");
  EXPECT_EQ(db().count("sends", "`over`=1"), 2);
}

TEST_F(SchedulerTest, AllowanceOfTwoSendsTwo) {
  login({11}, ",remain_count", ",2");
  answering({11});
  job("type,prov,tel,total", "3,'P1','01,02,03,04',1");
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(run(), 0);
  fflush(stdout);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("MiVO Line(L11) remain count is down"), std::string::npos);
  EXPECT_EQ(gw(11).sends().size(), 2u);
  EXPECT_EQ(db().count("sends", "`over`=1"), 2);
  EXPECT_EQ(db().scalar("select remain_count from mivo where id=11"), "0");
  EXPECT_EQ(db().scalar("select remain_count_d from mivo where id=11"), "-1");
}

TEST_F(SchedulerTest, SilentOnlyLineGetsMsgFourTimesAndTheJobEnds) {
  login({11});
  silent({11});
  const int id = job("type,prov,tel", "3,'P1','01,02'");
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(gw(11).got("MSG").size(), 4u);
  EXPECT_EQ(gw(11).got("DONE").size(), 1u);
  EXPECT_EQ(db().count("sends", "`over`=0 and error_no is null"), 2);
  EXPECT_EQ(over(id), "2");
}

TEST_F(SchedulerTest, SuccessWithoutSmsNumberStoresMinusOne) {
  login({11});
  answering({11});
  job("type,prov,tel", "3,'P1','01'");
  // The gateway's OK ends right after the sends id.
  h().clock.before_wait = [this](int fd) {
    while (auto d = gw(11).peer().recv(0)) {
      gw(11).received.push_back(*d);
      std::istringstream in(*d);
      std::string kw, sid, sends_id;
      in >> kw >> sid >> sends_id;
      if (kw == "MSG") gw(11).peer().send(h().port(), "SEND " + sid);
      if (kw == "SEND") gw(11).peer().send(h().port(), "OK " + sid + " " + sends_id);
      pollfd p{fd, POLLIN, 0};
      poll(&p, 1, 1000);
    }
  };
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(db().scalar("select concat(`over`,'/',sms_no) from sends"), "1/-1");
}

TEST_F(SchedulerTest, OtherTrafficIsServedWhileAJobRuns) {
  db().exec("insert into mivo (id,name,password,provider) values (9,'L9','p9',1)");
  mivoka_init(w());
  login({11});
  GatewayLine other(h().port(), "L9", "p9");
  bool sent = false;
  auto gateways = SmsGateway::answer_all(h().port(), {&gw(11)});
  gw(11).silent = true;
  h().clock.before_wait = [&](int fd) {
    if (!sent) {
      sent = true;
      other.send_keepalive();
      other.send(other.report_text("RECEIVE", "srcnum:5550001;msg:during a job"));
    }
    gateways(fd);
  };
  job("type,prov,tel", "3,'P1','01'");
  EXPECT_EQ(run(), 0);
  const auto got = other.collect(300);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].rfind("reg:", 0), 0u);
  EXPECT_EQ(got[1], "RECEIVE 2 OK");
  EXPECT_EQ(db().count("receive", "msg='during a job' and mivoid=9"), 1);
  EXPECT_EQ(db().scalar("select alive from mivo where id=9"), "1");
}

}  // namespace
}  // namespace zovezeri::testing

namespace zovezeri::testing {
namespace {

// The retry budgets, event by event: job lines set up by hand, TIMEOUTs
// given directly, the datagrams read at the gateways.
class DialogueBudgetTest : public SchedulerTest {
 protected:
  // Job lines for L11 and L12 on provider list 1, in state "MSG".
  void make_lines() {
    Scheduler& s = w().scheduler;
    s.sendid = 40;
    s.sendsmsg = "hi";
    s.msglen = 2;
    s.mivohead.assign(2, job_line{});
    for (int i = 0; i < 2; ++i) {
      job_line& l = s.mivohead[i];
      l.line_id = 11 + i;
      snprintf(l.name, sizeof l.name, "L%d", 11 + i);
      l.send_id = i * 65536 + 40;
      l.addr.sin_family = AF_INET;
      l.addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      l.addr.sin_port = htons(static_cast<uint16_t>(gw(11 + i).port()));
      l.sock = w().phpsock;
      l.list = 1;
      l.retries = 3;
      set_state(l, "MSG");
    }
  }
  void TearDown() override {
    release_all(w());
    SchedulerTest::TearDown();
  }
  job_line& line(int i) { return w().scheduler.mivohead[i]; }
  // Datagrams of `kind` that gateway `id` got since the last look.
  size_t got(int id, const std::string& kind) {
    gw(id).pump(h().port());
    size_t n = gw(id).got(kind).size();
    gw(id).received.clear();
    return n;
  }
  void timeouts(int i, int n) {
    for (int k = 0; k < n; ++k) mivo_handleEvent(w(), line(i), "TIMEOUT");
  }
};

TEST_F(DialogueBudgetTest, MsgFourTimesThenRestThenSixMore) {
  silent({11, 12});
  make_lines();
  timeouts(0, 3);
  EXPECT_EQ(got(11, "MSG"), 3u);  // with the first from the scheduler: four
  timeouts(0, 1);
  EXPECT_STREQ(line(0).state, "RMSG");
  EXPECT_TRUE(line_finished(line(0)));
  timeouts(0, 20);
  EXPECT_EQ(got(11, "MSG"), 0u);
  EXPECT_STREQ(line(0).state, "RMSG");
  timeouts(0, 1);  // the 21st
  EXPECT_STREQ(line(0).state, "MSG");
  EXPECT_EQ(got(11, "MSG"), 1u);
  timeouts(0, 5);
  EXPECT_EQ(got(11, "MSG"), 5u);
  timeouts(0, 1);
  EXPECT_STREQ(line(0).state, "RMSG");
  // "ERROR" in "MSG" counts like a TIMEOUT.
  EXPECT_EQ(got(12, "MSG"), 0u);
  mivo_handleEvent(w(), line(1), "ERROR");
  EXPECT_EQ(got(12, "MSG"), 1u);
}

TEST_F(DialogueBudgetTest, UnansweredSendMovesToAFinishedLineAndWaitRenewsTheBudget) {
  silent({11, 12});
  make_lines();
  Scheduler& s = w().scheduler;
  s.telhead[1] = new telstr{nullptr, {}, "0100", 7, 0, 0};
  ASSERT_EQ(telpop(w(), line(0), 0), 0);
  set_state(line(0), "SEND");
  line(0).retries = 3;
  set_state(line(1), "OK");

  timeouts(0, 2);
  EXPECT_EQ(got(11, "SEND"), 2u);
  // "WAIT" for the current number gives the full budget back; for another,
  // nothing.
  line(0).args = "40 8";
  mivo_handleEvent(w(), line(0), "WAIT");
  EXPECT_EQ(line(0).retries, 1);
  line(0).args = "40 7";
  mivo_handleEvent(w(), line(0), "WAIT");
  EXPECT_EQ(line(0).retries, 3);
  line(0).args = "";
  timeouts(0, 3);
  EXPECT_EQ(got(11, "SEND"), 3u);
  timeouts(0, 1);  // none left: the number goes to L12, L11 rests
  EXPECT_STREQ(line(0).state, "RMSG");
  EXPECT_EQ(line(0).tel, nullptr);
  EXPECT_STREQ(line(1).state, "SEND");
  EXPECT_EQ(line(1).sends_id, 7);
  gw(12).pump(h().port());
  EXPECT_EQ(gw(12).got("SEND"), std::vector<std::string>{"SEND 65576 7 0100\n"});
  // L12 times out too; L11 rests, so the number goes back to the list.
  timeouts(1, 2);
  EXPECT_NE(line(1).tel, nullptr);
  timeouts(1, 1);
  EXPECT_EQ(line(1).tel, nullptr);
  ASSERT_NE(s.telhead[1], nullptr);
  EXPECT_EQ(s.telhead[1]->sends_id, 7);
}

TEST_F(DialogueBudgetTest, RepliesNamingAnotherNumberOrEndingEarly) {
  silent({11, 12});
  make_lines();
  db().exec("insert into sends (id,messageid,telnum) values (7,40,'0100'),(8,40,'0200')");
  Scheduler& s = w().scheduler;
  s.telhead[1] = new telstr{nullptr, {}, "0100", 7, 0, 0};
  ASSERT_EQ(telpop(w(), line(0), 0), 0);
  set_state(line(0), "SEND");
  line(0).retries = 3;
  struct Reply {
    const char* keyword;
    const char* args;
  };
  // Replies naming another number (not this line's current one) change
  // nothing, nor start a script; replies that end early are read no
  // further than they go.
  world_->scripts();
  for (const Reply& r :
       {Reply{"OK", "40 8 55"}, Reply{"ERROR", "40 8:9"}, Reply{"WAIT", "40 8"}, Reply{"OK", "40"},
        Reply{"OK", ""}, Reply{"ERROR", "40"}, Reply{"WAIT", "-"}}) {
    SCOPED_TRACE(std::string(r.keyword) + " " + r.args);
    line(0).args = r.args;
    mivo_handleEvent(w(), line(0), r.keyword);
    EXPECT_STREQ(line(0).state, "SEND");
    EXPECT_EQ(line(0).sends_id, 7);
    EXPECT_EQ(line(0).retries, 3);
  }
  line(0).args = "";
  EXPECT_EQ(db().scalar("select concat(`over`,'/',mivoid,'/',sms_no) from sends where id=8"),
            "0/0/0");
  EXPECT_TRUE(world_->scripts().empty());
  EXPECT_EQ(db().scalar("select concat(`over`,'/',coalesce(error_no,'-')) from sends where id=7"),
            "0/-");
  // An ERROR for the current number with a colon and no number: handed on
  // without an error stored.
  line(0).args = "40 7:";
  mivo_handleEvent(w(), line(0), "ERROR");
  EXPECT_STREQ(line(0).state, "OK");
  EXPECT_EQ(db().scalar("select coalesce(error_no,'-') from sends where id=7"), "-");
  ASSERT_NE(s.telhead[1], nullptr);
  EXPECT_EQ(s.telhead[1]->failed.size(), 1u);
}

TEST_F(DialogueBudgetTest, DispatcherRoutesRepliesByTheirNumber) {
  silent({11, 12});
  make_lines();
  w().scheduler.telhead[1] = new telstr{nullptr, {}, "0100", 7, 0, 0};
  // A colon separates too; the second line's number reaches the second line.
  gw(12).peer().send(h().port(), "SEND:65576");
  ASSERT_EQ(phpsock_callback(w()), 0);
  EXPECT_STREQ(line(1).state, "SEND");
  EXPECT_EQ(line(1).last_time, h().clock.now());
  EXPECT_EQ(got(12, "SEND"), 1u);
  // A number no taking-part line carries is dropped.
  line(0).sock = -1;
  gw(11).peer().send(h().port(), "SEND 40");
  ASSERT_EQ(phpsock_callback(w()), 0);
  EXPECT_STREQ(line(0).state, "MSG");
}

}  // namespace
}  // namespace zovezeri::testing

namespace zovezeri::testing {
namespace {


// A type-3 job while the metrics page is scraped between the lines'
// replies: a wake-up for a scrape is no line's time-out, so nothing is sent
// twice.
TEST(SchedulerScraped, ScrapesNeverCountAsTheLinesTimeOut) {
  InboundWorld world("scheduler_scraped");
  WorkerHarness& h = *world.h;
  const int metrics_port = free_tcp_port();
  h.cfg.metricsport = metrics_port;
  h.start();
  ASSERT_TRUE(h.worker->metrics.enabled());
  h.db.exec("insert into prov (id,prov,inter,local) values (1,'P1','+86','0')");
  SmsGateway g1("L1", "p1"), g2("L2", "p2");
  for (SmsGateway* g : {&g1, &g2}) {
    const std::string id = g == &g1 ? "1" : "2";
    h.db.exec("insert into mivo (id,name,password,provider,host,port,alive,gsm_status) values (" +
              id + ",'" + g->name() + "','" + g->password() + "',1,'127.0.0.1'," +
              std::to_string(g->port()) + ",1,'LOGIN')");
  }
  h.db.exec("insert into message (crontime,type,prov,tel) values (" +
            std::to_string(h.clock.now() - 1) + ",3,'P1','01,02,03,04,05,06')");
  const int id = std::stoi(h.db.scalar("select max(id) from message"));

  auto answer = SmsGateway::answer_all(h.port(), {&g1, &g2});
  std::vector<int> scrapers;
  int waits = 0;
  h.clock.before_wait = [&](int fd) {
    if (++waits % 2 == 0) {
      answer(fd);
      return;
    }
    // This wait is woken by a scrape alone.
    const int c = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(metrics_port));
    connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    const std::string get = "GET /metrics HTTP/1.0\r\n\r\n";
    send(c, get.data(), get.size(), MSG_NOSIGNAL);
    scrapers.push_back(c);
    pollfd p{fd, POLLIN, 0};
    poll(&p, 1, 1000);
  };
  EXPECT_EQ(checkcron(*h.worker), 0);
  h.clock.before_wait = nullptr;
  for (int c : scrapers) close(c);
  g1.pump(h.port());
  g2.pump(h.port());

  std::vector<std::string> sent = g1.sends();
  const std::vector<std::string> more = g2.sends();
  sent.insert(sent.end(), more.begin(), more.end());
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(sent, (std::vector<std::string>{"01", "02", "03", "04", "05", "06"}));
  EXPECT_EQ(g1.got("MSG").size(), 1u);
  EXPECT_EQ(g2.got("MSG").size(), 1u);
  EXPECT_EQ(h.worker->stats.send_resent[Stats::kDialogue], 0u);
  EXPECT_EQ(h.db.count("sends", "`over`=1"), 6);
  EXPECT_EQ(h.db.scalar("select `over` from message where id=" + std::to_string(id)), "2");
  EXPECT_GT(scrapers.size(), 3u);
}

}  // namespace
}  // namespace zovezeri::testing
