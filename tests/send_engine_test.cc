// The send engine for prepared jobs, driven as its peers drive it: the web
// interface writes a type-100 message with its `sends` rows and sends
// "CRON2"; simulated gateway lines answer (or stay silent) over real UDP;
// rows are checked in MariaDB, the JSON script calls through the recording
// `php`, and time moves on the fake clock.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "core/metrics.h"
#include "inbound_fixture.h"
#include "outbound/send_engine.h"
#include "support/gateway_line.h"

namespace zovezeri::testing {
namespace {

std::vector<std::string> words(const std::string& s) { return split_words(s); }
std::string word(const std::string& s, size_t i) {
  auto w = words(s);
  return i < w.size() ? w[i] : "";
}

// How a simulated gateway answers one datagram of the server ("" = silence).
using Behaviour = std::function<std::string(const std::string& datagram)>;

// A working gateway: SEND after MSG or PASSWORD, OK with SMS number
// 1000 + sends id after SEND.
std::string working(const std::string& d) {
  const std::string kw = word(d, 0), sid = word(d, 1);
  if (kw == "MSG" || kw == "PASSWORD") return "SEND " + sid;
  if (kw == "SEND") {
    return "OK " + sid + " " + word(d, 2) + " " + std::to_string(1000 + std::stoi(word(d, 2)));
  }
  return "";
}
std::string silent(const std::string&) { return ""; }
// Takes the text, then fails the number with `error_reply` (after the ids).
Behaviour failing(const std::string& error_reply) {
  return [error_reply](const std::string& d) {
    if (word(d, 0) == "SEND") return "ERROR " + word(d, 1) + " " + word(d, 2) + " " + error_reply;
    return working(d);
  };
}

struct Heard {
  int32_t at;  // fake clock when the line got it
  std::string text;
};

class SendEngineTest : public ::testing::Test {
 protected:
  // Lines {id, provider}: name L<id>, password p<id>.
  void start(std::vector<std::pair<int, int>> lines) {
    world = std::make_unique<InboundWorld>("send_engine");
    for (auto [id, prov] : lines) {
      db().exec("insert into mivo (id,name,password,provider) values (" + std::to_string(id) +
                ",'L" + std::to_string(id) + "','p" + std::to_string(id) + "'," +
                std::to_string(prov) + ")");
    }
    h().start();
    make_gateways(lines);
  }
  void make_gateways(const std::vector<std::pair<int, int>>& lines) {
    gw.clear();
    for (auto [id, prov] : lines) {
      gw[id] = std::make_unique<GatewayLine>(h().port(), "L" + std::to_string(id),
                                             "p" + std::to_string(id));
      behaviour[id] = working;
    }
  }
  WorkerHarness& h() { return *world->h; }
  TestDb& db() { return world->h->db; }
  SendEngine& engine() { return world->w().send_engine; }

  // A keepalive reporting GSM "LOGIN" (or another status).
  void keepalive(int id, const std::string& gsm = "LOGIN") {
    gw[id]->ka.gsm_status = gsm;
    h().deliver(gw[id]->keepalive_text(), &gw[id]->peer());
    hear();
  }

  // A type-100 job; returns the message id.
  int job(const std::vector<std::string>& tels, int prov = 1, int mivoid = 0,
          const std::string& text = "Hello, it's the server") {
    db().exec("insert into message (type,msg,prov,mivoid,`over`,time) values (100,'" +
              db().esc(text) + "','" + std::to_string(prov) + "'," + std::to_string(mivoid) +
              ",0,now())");
    const int id = std::stoi(db().scalar("select max(id) from message"));
    for (const std::string& t : tels) {
      db().exec("insert into sends (messageid,telnum) values (" + std::to_string(id) + ",'" + t +
                "')");
    }
    return id;
  }
  void cron2() {
    auto r = h().roundtrip("CRON2");
    ASSERT_EQ(r.value_or("-"), "OK");
    hear();
  }

  // Collects what every line got; the keepalive replies are dropped.
  std::vector<std::pair<int, std::string>> hear() {
    std::vector<std::pair<int, std::string>> got;
    for (auto& [id, g] : gw) {
      for (const std::string& d : g->collect(2)) {
        if (d.rfind("reg:", 0) == 0) continue;
        heard[id].push_back({h().clock.now(), d});
        got.emplace_back(id, d);
      }
    }
    return got;
  }
  // Lets the gateways answer every datagram not answered yet, with their
  // behaviour of the moment, until none has anything left to say.
  void serve() {
    for (bool more = true; more;) {
      more = false;
      hear();
      for (auto& [id, lines] : heard) {
        for (; answered[id] < lines.size(); ++answered[id]) {
          const std::string reply = behaviour[id](lines[answered[id]].text);
          if (reply.empty()) continue;
          gw[id]->send(reply);
          h().pass();
          more = true;
        }
      }
    }
    check_indexes();
  }
  // The engine's indexes agree with walks of its lists: the count of idle
  // lines, and the destination each line would take next.
  void check_indexes() {
    int idle = 0;
    for (send_line* l = engine().send_line_head; l != nullptr; l = l->next) {
      idle += l->state == L_IDLE;
      EXPECT_EQ(engine().first_waiting(l), engine().first_waiting_by_walk(l)) << l->line_id;
    }
    EXPECT_EQ(engine().idle_lines(), idle);
  }
  void TearDown() override {
    if (world && world->h->worker) check_indexes();
  }
  // Passes without traffic: each moves the fake clock by the loop's wait;
  // the gateways answer what they got meanwhile.
  void idle(int passes) {
    for (int i = 0; i < passes; ++i) {
      h().pass();
      serve();
    }
  }
  // The same, while the lines `alive` send a keepalive every fourth pass
  // (about every 20 s), as working gateways do; the others stay silent.
  void idle_keeping_alive(int passes, const std::vector<int>& alive) {
    for (int i = 0; i < passes; ++i) {
      if (i % 4 == 0) {
        for (int id : alive) keepalive(id);
      }
      idle(1);
    }
  }

  // The datagrams of a line that begin with `kw`.
  std::vector<Heard> of(int id, const std::string& kw) {
    std::vector<Heard> out;
    for (const Heard& d : heard[id]) {
      if (word(d.text, 0) == kw) out.push_back(d);
    }
    return out;
  }
  // telnum -> over, mivoid, sms_no, error_no, sending_line.
  std::map<std::string, std::string> sends() {
    std::map<std::string, std::string> out;
    for (const Row& r :
         db().rows("select telnum,`over`,mivoid,sms_no,ifnull(error_no,'-'),sending_line "
                   "from sends order by id")) {
      out[*r[0]] = *r[1] + " " + *r[2] + " " + *r[3] + " " + *r[4] + " " + *r[5];
    }
    return out;
  }
  std::string message_over(int id) {
    return db().scalar("select `over` from message where id=" + std::to_string(id));
  }
  int sends_id(const std::string& tel) {
    return std::stoi(db().scalar("select id from sends where telnum='" + tel + "'"));
  }

  std::unique_ptr<InboundWorld> world;
  std::map<int, std::unique_ptr<GatewayLine>> gw;
  std::map<int, Behaviour> behaviour;
  std::map<int, std::vector<Heard>> heard;
  std::map<int, size_t> answered;
};

TEST_F(SendEngineTest, JobOverTwoLinesSendsEachDestinationOnce) {
  start({{1, 1}, {2, 1}, {3, 2}});  // line 3 belongs to another provider
  for (int id : {1, 2, 3}) keepalive(id);
  const std::vector<std::string> tels = {"5550001", "5550002", "5550003", "5550004", "5550005"};
  const int msg = job(tels);
  world->scripts();
  cron2();
  serve();

  // Every destination went out exactly once, each after its own MSG.
  std::multiset<std::string> sent;
  for (int id : {1, 2}) {
    EXPECT_EQ(of(id, "MSG").size(), of(id, "SEND").size()) << id;
    EXPECT_GE(of(id, "SEND").size(), 1u) << "both lines work in parallel";
    for (const Heard& d : of(id, "SEND")) sent.insert(word(d.text, 3));
    EXPECT_EQ(word(heard[id].back().text, 0), "DONE") << "the job ends with DONE on line " << id;
    EXPECT_EQ(of(id, "DONE").size(), 1u) << "no DONE between destinations of one message";
    EXPECT_EQ(word(of(id, "DONE")[0].text, 1), word(of(id, "MSG")[0].text, 1));
  }
  EXPECT_TRUE(heard[3].empty()) << "the other provider's line is not used";
  // Each line's id for the message is drawn on its own: line 2's is not
  // line 1's plus one.
  const long id1 = std::stol(word(of(1, "MSG")[0].text, 1));
  const long id2 = std::stol(word(of(2, "MSG")[0].text, 1));
  EXPECT_NE(id2 - id1, 1);
  EXPECT_EQ(sent, std::multiset<std::string>(tels.begin(), tels.end()));
  EXPECT_EQ(word(of(1, "MSG")[0].text, 2), "22");  // the text's length in bytes

  for (const auto& [tel, row] : sends()) {
    const auto f = words(row);
    EXPECT_EQ(f[0], "1") << tel;
    EXPECT_EQ(f[2], std::to_string(1000 + sends_id(tel))) << tel;
    EXPECT_EQ(f[3], "-") << tel;
    // mivoid names the line that sent it.
    bool on_line = false;
    for (const Heard& d : of(std::stoi(f[1]), "SEND")) on_line |= word(d.text, 3) == tel;
    EXPECT_TRUE(on_line) << tel;
  }
  EXPECT_EQ(message_over(msg), "2");
  Calls calls = world->scripts();
  std::multiset<std::string> json;
  for (const auto& c : calls) {
    ASSERT_EQ(c.size(), 3u);
    EXPECT_EQ(c[0], "send_json.php");
    EXPECT_EQ(c[1], "send");
    json.insert(c[2]);
  }
  std::multiset<std::string> ids;
  for (const std::string& t : tels) ids.insert(std::to_string(sends_id(t)));
  EXPECT_EQ(json, ids);
  EXPECT_EQ(engine().msg_list_head, nullptr);
  EXPECT_EQ(engine().tel_list_head, nullptr);
}

TEST_F(SendEngineTest, PasswordStepAndNextMessageClosesTheOldExchange) {
  start({{1, 1}});
  keepalive(1);
  behaviour[1] = [](const std::string& d) {
    if (word(d, 0) == "MSG") return "PASSWORD " + word(d, 1);
    return working(d);
  };
  const int m1 = job({"111"});
  const int m2 = job({"222"});
  cron2();
  serve();
  std::vector<std::string> kinds;
  for (const Heard& d : heard[1]) kinds.push_back(word(d.text, 0));
  EXPECT_EQ(kinds, (std::vector<std::string>{"MSG", "PASSWORD", "SEND", "DONE", "MSG",
                                             "PASSWORD", "SEND", "DONE"}));
  EXPECT_EQ(heard[1][1].text, "PASSWORD " + word(heard[1][0].text, 1) + " p1\n");
  EXPECT_EQ(message_over(m1), "2");
  EXPECT_EQ(message_over(m2), "2");
}

TEST_F(SendEngineTest, Failover) {
  // Each case: lines {id, provider} logged in (the rest exist but are logged
  // out), the job's binding, how each line answers, and the outcome of the
  // one destination "777": over, mivoid, sms_no, error_no.
  struct Case {
    const char* name;
    std::vector<std::pair<int, int>> lines;
    std::vector<int> logged_in;
    int mivoid;
    std::map<int, std::string> errors;  // line -> the text after the ids of its ERROR
    std::string outcome;                // over mivoid sms_no error_no
    std::vector<int> tried;             // lines that got the number, in order
  } cases[] = {
      {"bound line fails at once", {{7, 1}, {8, 1}}, {7, 8}, 7, {{7, "fail:3"}}, "0 7 0 3", {7}},
      {"only line A, fails at once", {{1, 1}, {2, 1}}, {1}, 0, {{1, "x:2"}}, "0 1 0 2", {1}},
      {"A fails, B sends", {{1, 1}, {2, 1}}, {1, 2}, 0, {{1, "x:2"}}, "1 2 1001 -", {1, 2}},
      {"A, B and C fail: C's error",
       {{1, 1}, {2, 1}, {3, 1}, {4, 1}},
       {1, 2, 3, 4},
       0,
       {{1, "e:1"}, {2, "e:2"}, {3, "e:3"}, {4, "e:4"}},
       "0 3 0 3",
       {1, 2, 3}},
      {"no colon: 500", {{7, 1}}, {7}, 7, {{7, "no number here"}}, "0 7 0 500", {7}},
      {"zero is no number: 500", {{7, 1}}, {7}, 7, {{7, "err:0"}}, "0 7 0 500", {7}},
      {"negative number", {{7, 1}}, {7}, 7, {{7, "err:-4"}}, "0 7 0 -4", {7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    heard.clear();
    answered.clear();
    start(c.lines);
    for (int id : c.logged_in) keepalive(id);
    for (auto& [id, text] : c.errors) behaviour[id] = failing(text);
    const int msg = job({"777"}, 1, c.mivoid);
    cron2();
    serve();
    EXPECT_EQ(sends()["777"].substr(0, c.outcome.size() + 1), c.outcome + " ");
    std::vector<int> tried;
    for (auto& [id, lines] : heard) {
      if (!of(id, "SEND").empty()) tried.push_back(id);
    }
    EXPECT_EQ(tried, c.tried);
    EXPECT_EQ(message_over(msg), "2");
  }
}

TEST_F(SendEngineTest, MixedJobsWaitInOrderForTheLinesTheyMayUse) {
  start({{1, 1}, {2, 1}, {3, 2}, {4, 0}});
  for (int id : {1, 2, 3, 4}) keepalive(id);
  for (int id : {1, 2, 3, 4}) behaviour[id] = silent;
  job({"p1a", "p1b", "p1c"}, 1);
  job({"p2a", "p2b"}, 2);
  job({"any1", "any2"}, 0);
  job({"on3"}, 2, 3);
  job({"on1"}, 0, 1);
  cron2();
  check_indexes();
  // Line 1 fails its first number: it moves on to line 2's queue or waits,
  // and line 1 takes the next it may carry.
  const std::string sid1 = word(of(1, "MSG")[0].text, 1);
  gw[1]->send("SEND " + sid1);
  h().pass();
  gw[1]->send("ERROR " + sid1 + " " + std::to_string(sends_id("p1a")) + " e:9");
  h().pass();
  hear();
  check_indexes();
  for (int id : {1, 2, 3, 4}) behaviour[id] = working;
  serve();
  std::map<std::string, std::set<int>> allowed = {
      {"p1a", {2}},    {"p1b", {1, 2}},    {"p1c", {1, 2}}, {"p2a", {3}}, {"p2b", {3}},
      {"any1", {1, 2, 3, 4}}, {"any2", {1, 2, 3, 4}}, {"on3", {3}}, {"on1", {1}}};
  for (const auto& [tel, row] : sends()) {
    const auto f = words(row);
    EXPECT_EQ(f[0], "1") << tel;
    EXPECT_TRUE(allowed[tel].count(std::stoi(f[1]))) << tel << " on line " << f[1];
  }
}

TEST_F(SendEngineTest, OkRepliesThatDoNotFinishAndWait) {
  start({{1, 1}});
  keepalive(1);
  behaviour[1] = silent;
  job({"900"});
  cron2();
  const std::string sid = word(heard[1][0].text, 1);
  gw[1]->send("SEND " + sid);
  h().pass();
  hear();
  const std::string real = std::to_string(sends_id("900"));
  for (const std::string& r :
       {"OK " + sid + " 99999 5", "OK " + sid, "OK 12345 " + real + " 5",
        "FINE " + sid + " " + real + " 5", "SEND " + sid, "OK " + sid + " " + real + "0000000000 5",
        "OK " + sid + std::string(3000, ' '), "OK " + sid + std::string(" \0", 2) + real + " 5",
        "OK:" + sid + " " + real + " 5", "ok " + sid + " " + real + " 5"}) {
    gw[1]->send(r);
    h().pass();
  }
  EXPECT_EQ(words(sends()["900"])[0], "0") << "none of these finishes the destination";
  // Three resends use up the retries; WAIT restores them, so three more
  // follow instead of giving up.
  idle(3);
  ASSERT_EQ(of(1, "SEND").size(), 4u);
  gw[1]->send("WAIT " + sid + " " + real);
  h().pass();
  idle(3);
  EXPECT_EQ(of(1, "SEND").size(), 7u);
  EXPECT_EQ(engine().send_line_head->state, L_SEND);
  // OK without an SMS number stores 0.
  gw[1]->send("OK " + sid + " " + real);
  h().pass();
  EXPECT_EQ(sends()["900"], "1 1 0 - 1");
}

TEST_F(SendEngineTest, SilentGatewayResendsThenRestsAndTheDestinationMovesOn) {
  start({{1, 1}, {2, 1}});
  keepalive(1);
  keepalive(2);
  behaviour[1] = silent;
  job({"300"}, 1, 0);
  cron2();
  ASSERT_EQ(of(1, "MSG").size(), 1u);
  EXPECT_TRUE(of(2, "MSG").empty());
  idle(6);
  const auto msgs = of(1, "MSG");
  ASSERT_EQ(msgs.size(), 4u);
  for (size_t i = 1; i < msgs.size(); ++i) {
    EXPECT_EQ(msgs[i].text, msgs[0].text);
    EXPECT_GE(msgs[i].at - msgs[i - 1].at, 5);
  }
  ASSERT_EQ(of(2, "MSG").size(), 1u);
  EXPECT_GE(of(2, "MSG")[0].at - msgs[3].at, 5);
  EXPECT_EQ(sends()["300"], "1 2 " + std::to_string(1000 + sends_id("300")) + " - 2");
  EXPECT_TRUE(of(1, "DONE").size() == 1) << "the resting line is closed with the message";
}

TEST_F(SendEngineTest, RestingOnlyLineResumes) {
  start({{1, 1}});
  keepalive(1);
  behaviour[1] = silent;
  job({"400"});
  cron2();
  idle(5);
  ASSERT_EQ(of(1, "MSG").size(), 4u);
  EXPECT_EQ(words(sends()["400"])[4], "0") << "released while the line rests";
  EXPECT_EQ(engine().send_line_head->state, L_REST);
  behaviour[1] = working;
  idle_keeping_alive(25, {1});
  EXPECT_EQ(of(1, "MSG").size(), 5u);
  EXPECT_EQ(sends()["400"], "1 1 " + std::to_string(1000 + sends_id("400")) + " - 1");
}

TEST_F(SendEngineTest, TwoCron2AddNothing) {
  start({{1, 1}, {2, 1}});
  keepalive(1);
  keepalive(2);
  behaviour[1] = behaviour[2] = silent;
  const int msg = job({"1", "2", "3"});
  cron2();
  cron2();
  EXPECT_EQ(of(1, "MSG").size() + of(2, "MSG").size(), 2u);
  int n = 0;
  for (tel_node* t = engine().tel_list_head; t != nullptr; t = t->next) ++n;
  EXPECT_EQ(n, 3);
  EXPECT_EQ(message_over(msg), "1");
  behaviour[1] = behaviour[2] = working;
  serve();
  EXPECT_EQ(message_over(msg), "2");
  for (const auto& [tel, row] : sends()) EXPECT_EQ(words(row)[0], "1") << tel;
}

TEST_F(SendEngineTest, RestartedWorkerReloadsTheOpenMessageOnItsTimer) {
  start({{1, 1}});
  keepalive(1);
  int sends_seen = 0;
  behaviour[1] = [&](const std::string& d) {
    if (word(d, 0) == "SEND" && ++sends_seen > 1) return std::string();  // dies mid-job
    return working(d);
  };
  const int msg = job({"10", "20", "30"});
  cron2();
  serve();
  ASSERT_EQ(words(sends()["10"])[0], "1");
  ASSERT_EQ(message_over(msg), "1");
  world->scripts();

  // The worker is killed; the supervisor's next worker starts from the table.
  close(h().worker->phpsock);
  h().worker->phpsock = -1;
  h().start();
  make_gateways({{1, 1}});
  heard.clear();
  answered.clear();
  const int32_t first = h().clock.now();
  keepalive(1);  // the first datagram starts the engine's timer
  h().clock.advance(30);
  keepalive(1);
  EXPECT_TRUE(heard[1].empty()) << "not loaded before 35 s";
  // No datagram follows: the loop's passes load the engine on their own.
  while (heard[1].empty() && h().clock.now() <= first + 45) idle(1);
  ASSERT_FALSE(of(1, "MSG").empty()) << "not loaded without a datagram";
  EXPECT_GT(of(1, "MSG")[0].at, first + 35);
  serve();
  EXPECT_EQ(of(1, "SEND").size(), 2u);
  EXPECT_EQ(message_over(msg), "2");
  EXPECT_EQ(sends()["10"], "1 1 " + std::to_string(1000 + sends_id("10")) + " - 1");
  for (const char* t : {"20", "30"}) EXPECT_EQ(words(sends()[t])[0], "1") << t;
  EXPECT_EQ(world->scripts().size(), 2u);
  // "20" was in flight when the worker was killed: counted as sent again.
  EXPECT_EQ(h().worker->stats.resent_after_restart, 1u);
}

// The worker stalls (a slow statement, a failover) while three gateways
// answer SEND with OK: their replies wait in the socket. After the stall no
// line times out on a reply that is only waiting to be read: each number is
// sent once.
TEST_F(SendEngineTest, RepliesWaitingAfterAStallAreReadBeforeAnyTimeOut) {
  start({{1, 1}, {2, 1}, {3, 1}});
  for (int id : {1, 2, 3}) keepalive(id);
  const Behaviour until_send = [](const std::string& d) {
    return word(d, 0) == "SEND" ? std::string() : working(d);
  };
  for (int id : {1, 2, 3}) behaviour[id] = until_send;
  const int msg = job({"701", "702", "703"});
  cron2();
  serve();
  for (int id : {1, 2, 3}) ASSERT_EQ(of(id, "SEND").size(), 1u) << id;
  for (int id : {1, 2, 3}) gw[id]->send(working(of(id, "SEND")[0].text));
  h().clock.advance(10);  // the stall: the replies came at its start
  for (int id : {1, 2, 3}) behaviour[id] = working;
  idle(3);
  for (int id : {1, 2, 3}) EXPECT_EQ(of(id, "SEND").size(), 1u) << "sent twice on line " << id;
  EXPECT_EQ(message_over(msg), "2");
  EXPECT_GE(h().worker->stats.timeouts_deferred, 1u);
}

// A result the database refuses is written again until it is stored; until
// then it is neither sent again, nor announced, nor taken up by a load.
TEST_F(SendEngineTest, ARefusedResultIsWrittenAgainNotResent) {
  start({{1, 1}});
  keepalive(1);
  bool refuse = true;
  h().worker->db.fail_hook = [&](const char* sql) {
    return refuse && strncmp(sql, "update sends set mivoid=", 24) == 0;
  };
  const int msg = job({"801", "802"});
  world->scripts();
  cron2();
  serve();
  ASSERT_EQ(of(1, "SEND").size(), 2u);
  EXPECT_EQ(db().count("sends", "`over`=1"), 0);
  EXPECT_EQ(h().worker->pending_results.size(), 2u);
  EXPECT_TRUE(world->scripts().empty()) << "announced before it was stored";
  cron2();  // a load while the results wait takes nothing up again
  idle(8);
  EXPECT_EQ(of(1, "SEND").size(), 2u) << "a destination whose result waits was sent again";
  refuse = false;
  idle(2);
  EXPECT_EQ(db().count("sends", "`over`=1"), 2);
  EXPECT_TRUE(h().worker->pending_results.empty());
  EXPECT_EQ(world->scripts().size(), 2u);
  EXPECT_EQ(of(1, "SEND").size(), 2u);
  idle(8);  // the sweep of ended jobs
  EXPECT_EQ(message_over(msg), "2");
}

// Without any command, a destination added to a running job and one whose
// claim the database refused are taken up by the engine's next load.
TEST_F(SendEngineTest, LateRowsAndDroppedDestinationsAreTakenUpWithoutACommand) {
  start({{1, 1}});
  keepalive(1);
  bool refuse = true;
  h().worker->db.fail_hook = [&](const char* sql) {
    return refuse && strstr(sql, "update sends set sending_line=1,") != nullptr;
  };
  const int msg = job({"901"});
  cron2();
  serve();
  EXPECT_TRUE(of(1, "SEND").empty()) << "sent without its claim";
  refuse = false;
  db().exec("insert into sends (messageid,telnum) values (" + std::to_string(msg) + ",'902')");
  const int32_t t0 = h().clock.now();
  idle_keeping_alive(6, {1});
  ASSERT_LE(h().clock.now() - t0, 30);
  std::multiset<std::string> sent;
  for (const Heard& d : of(1, "SEND")) sent.insert(word(d.text, 3));
  EXPECT_EQ(sent, (std::multiset<std::string>{"901", "902"}));
  EXPECT_EQ(message_over(msg), "2");
}

TEST_F(SendEngineTest, MessagesWithNothingOpenOrTooLongAreClosed) {
  start({{1, 1}});
  keepalive(1);
  const int done = job({"1"});
  db().exec("update sends set `over`=1 where messageid=" + std::to_string(done));
  const int long_text = job({"2", "3"}, 1, 0, std::string(1190, 'x'));
  const int fits = job({"4"}, 1, 0, std::string(1170, 'y'));
  world->scripts();
  cron2();
  serve();
  EXPECT_EQ(message_over(done), "2");
  EXPECT_EQ(message_over(long_text), "2");
  EXPECT_EQ(message_over(fits), "2");
  EXPECT_EQ(sends()["2"], "0 0 0 413 0");
  EXPECT_EQ(sends()["3"], "0 0 0 413 0");
  EXPECT_EQ(words(sends()["4"])[0], "1");
  for (const Heard& d : of(1, "MSG")) EXPECT_LE(d.text.size(), 1199u);
  EXPECT_EQ(world->scripts().size(), 3u);
}

// A destination whose number holds a NUL byte or no digit is never sent:
// it fails with error 400; blanks around a number are not sent.
TEST_F(SendEngineTest, UnusableNumbersFailWithoutBeingSent) {
  start({{1, 1}});
  keepalive(1);
  const int id = job({" 0111 ", "abc"});
  db().exec("insert into sends (messageid,telnum) values (" + std::to_string(id) +
            ",concat('06',char(0),'7'))");
  world->scripts();
  cron2();
  serve();
  EXPECT_EQ(sends()["abc"], "0 0 0 400 0");
  EXPECT_EQ(db().scalar("select concat(`over`,' ',error_no) from sends where telnum like '06%'"),
            "0 400");
  EXPECT_EQ(words(sends()[" 0111 "])[0], "1");
  const std::vector<Heard> sent = of(1, "SEND");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(word(sent[0].text, 3), "0111");
  EXPECT_EQ(message_over(id), "2");
  EXPECT_EQ(world->scripts().size(), 3u);
}

TEST_F(SendEngineTest, RegistryChangesReachTheEngine) {
  start({{1, 1}, {2, 1}});
  keepalive(1);
  keepalive(2);
  behaviour[1] = behaviour[2] = silent;
  job({"50", "60", "70"});
  cron2();
  ASSERT_EQ(of(2, "MSG").size(), 1u);
  const std::string sid2 = word(of(2, "MSG")[0].text, 1);
  ASSERT_EQ(words(sends()["60"])[4], "2");
  // Line 2 (not the first of the list) leaves the table while working: it
  // gets DONE, and its destination waits (line 1 is busy).
  db().exec("delete from mivo where id=2");
  ASSERT_EQ(h().roundtrip("mivo").value_or("-"), "OK");
  hear();
  ASSERT_EQ(of(2, "DONE").size(), 1u);
  EXPECT_EQ(word(of(2, "DONE")[0].text, 1), sid2);
  EXPECT_EQ(engine().find_line(2), nullptr);
  EXPECT_EQ(words(sends()["60"])[4], "0");
  // Back in the table while logged in: its send line returns and takes the
  // waiting destination at once, without a new login.
  db().exec("insert into mivo (id,name,password,provider) values (2,'L2','p2',1)");
  ASSERT_EQ(h().roundtrip("mivo").value_or("-"), "OK");
  hear();
  ASSERT_NE(engine().find_line(2), nullptr);
  ASSERT_EQ(of(2, "MSG").size(), 2u);
  EXPECT_EQ(words(sends()["60"])[4], "2");
  // Logging in again while in L_MSG: the destination is released and taken
  // again (it is the first waiting one).
  keepalive(2, "LOGOUT");
  keepalive(2);
  EXPECT_EQ(of(2, "MSG").size(), 3u);
  EXPECT_EQ(of(2, "MSG")[2].text, of(2, "MSG")[1].text);
  behaviour[1] = behaviour[2] = working;
  serve();
  for (const auto& [tel, row] : sends()) EXPECT_EQ(words(row)[0], "1") << tel;
}

TEST_F(SendEngineTest, RegistryLoadsStartIdleLinesAndAFailedLoadChangesNothing) {
  start({{1, 1}, {2, 2}});
  keepalive(1);
  keepalive(2);
  behaviour[1] = behaviour[2] = silent;
  job({"71", "72"}, 1);
  cron2();
  ASSERT_EQ(of(1, "MSG").size(), 1u);
  ASSERT_TRUE(of(2, "MSG").empty()) << "line 2 is of another provider";

  // A load that cannot read the lines changes nothing: line 1 keeps its
  // exchange and its destination, no line is told DONE, no row is reset.
  world->w().db.fail_hook = [](const char* sql) {
    return strncmp(sql, "select id,name,password", 23) == 0;
  };
  ASSERT_EQ(h().roundtrip("mivo").value_or("-"), "OK");
  world->w().db.fail_hook = nullptr;
  hear();
  ASSERT_NE(engine().find_line(1), nullptr);
  ASSERT_NE(engine().find_line(2), nullptr);
  EXPECT_EQ(engine().find_line(1)->state, L_MSG);
  EXPECT_TRUE(of(1, "DONE").empty());
  EXPECT_EQ(words(sends()["71"])[4], "1");
  EXPECT_EQ(db().count("mivo", "alive=1"), 2);

  // Line 2 moves to the job's provider while logged in: the next load gives
  // it the waiting destination at once.
  db().exec("update mivo set provider=1 where id=2");
  ASSERT_EQ(h().roundtrip("mivo").value_or("-"), "OK");
  hear();
  ASSERT_EQ(of(2, "MSG").size(), 1u);
  EXPECT_EQ(words(sends()["72"])[4], "2");
  behaviour[1] = behaviour[2] = working;
  idle(2);
  EXPECT_EQ(words(sends()["71"])[0] + words(sends()["72"])[0], "11");
}

TEST_F(SendEngineTest, LineThatFallsSilentGetsNoWorkAndCountsOffline) {
  start({{1, 1}, {2, 1}, {3, 1}});
  for (int id : {1, 2, 3}) keepalive(id);
  const int32_t last_heard3 = h().clock.now();
  // Lines 1 and 2 keep their numbers busy with WAIT; line 3 takes one and
  // falls silent: no answer, no keepalive.
  const Behaviour waiting = [](const std::string& d) {
    if (word(d, 0) == "SEND") return "WAIT " + word(d, 1) + " " + word(d, 2);
    return working(d);
  };
  behaviour[1] = behaviour[2] = waiting;
  behaviour[3] = silent;
  job({"11", "12", "13", "14", "15", "16"});
  job({"bound3"}, 1, 3);
  cron2();
  serve();
  ASSERT_EQ(of(3, "MSG").size(), 1u);
  idle_keeping_alive(60, {1, 2});  // 300 s

  // The silence check (every 6 s, on passes 5 s apart) takes line 3 offline
  // at most 102 s after its last keepalive; from then on it is sent nothing
  // new, while its rest would have ended after 20 passes.
  for (const Heard& d : of(3, "MSG")) EXPECT_LE(d.at, last_heard3 + 102) << d.text;
  EXPECT_EQ(of(3, "MSG").size(), 4u);
  const std::string page = render_metrics(world->w(), h().clock.now());
  EXPECT_NE(page.find("\nzovezeri_lines_online 2\n"), std::string::npos) << page;
  EXPECT_NE(page.find("\nzovezeri_lines_gsm_login 2\n"), std::string::npos) << page;

  // The live lines finish every destination they may carry.
  behaviour[1] = behaviour[2] = working;
  idle_keeping_alive(4, {1, 2});
  for (const char* tel : {"11", "12", "13", "14", "15", "16"}) {
    const auto f = words(sends()[tel]);
    EXPECT_EQ(f[0], "1") << tel;
    EXPECT_TRUE(f[1] == "1" || f[1] == "2") << tel << " on line " << f[1];
  }
  // The destination bound to line 3 waits without traffic until the line
  // logs in again.
  EXPECT_EQ(sends()["bound3"], "0 0 0 - 0");
  EXPECT_EQ(of(3, "MSG").size(), 4u);
  behaviour[3] = working;
  keepalive(3);
  serve();
  EXPECT_EQ(words(sends()["bound3"])[0] + " " + words(sends()["bound3"])[1], "1 3");
}

TEST_F(SendEngineTest, LineThatFinishedWhileLoggedOutResumesAtLogin) {
  start({{1, 1}});
  keepalive(1);
  behaviour[1] = silent;
  job({"81", "82"});
  cron2();
  const std::string sid = word(of(1, "MSG")[0].text, 1);
  gw[1]->send("SEND " + sid);
  h().pass();
  keepalive(1, "LOGOUT");
  gw[1]->send("OK " + sid + " " + std::to_string(sends_id("81")) + " 5");
  h().pass();
  hear();
  EXPECT_EQ(words(sends()["81"])[0], "1");
  EXPECT_EQ(of(1, "MSG").size(), 1u) << "no work while logged out";
  keepalive(1);
  EXPECT_EQ(of(1, "MSG").size(), 2u);
  behaviour[1] = working;
  serve();
  EXPECT_EQ(words(sends()["82"])[0], "1");
}

}  // namespace
}  // namespace zovezeri::testing
