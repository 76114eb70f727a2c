// Web-hooks as an application receives them: the delivery runs as a process
// of its own (hooks_driver) against a real MariaDB and posts to a receiver
// on a loopback port; rows are written as the server writes them. Every
// signature is checked by the `standardwebhooks` package from npm.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "events/id_cursor.h"
#include "hooks/deliverer.h"
#include "hooks/signature.h"
#include "notify/notify.h"
#include "store/event_outbox.h"
#include "support/api_process.h"
#include "support/command.h"
#include "support/fleet_process.h"
#include "support/server_process.h"
#include "support/hook_receiver.h"
#include "support/script_recorder.h"
#include "support/test_db.h"
#include "support/worker_harness.h"

namespace zovezeri::testing {
namespace {

using std::chrono::milliseconds;
using json = nlohmann::json;

// "whsec_" and the base64 of 24 bytes, as applications are given them.
const std::string kSecret = "whsec_MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaSw";

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string temp_dir(const char* what) {
  std::string t = std::string("/tmp/zovezeri-") + what + "-XXXXXX";
  if (mkdtemp(t.data()) == nullptr) throw std::runtime_error("mkdtemp");
  return t;
}

// ---- The cursor ----------------------------------------------------------

// Ids offered poll after poll, the clock moving: what each poll takes and
// where the low-water mark stands after it.
TEST(HooksCursor, NeverSkipsARowCommittedLate) {
  struct Step {
    std::vector<int64_t> offered;
    int32_t now;
    std::vector<int64_t> taken;
    int64_t low;
  };
  const struct {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"in order", {{{1, 2, 3}, 100, {1, 2, 3}, 3}, {{3, 4}, 101, {4}, 4}}},
      {"3 before 2, 2 commits 40 s later",
       {{{1, 3}, 100, {1, 3}, 1}, {{3}, 130, {}, 1}, {{2, 3}, 140, {2}, 3}}},
      {"a hole that never fills closes after the margin (60 s)",
       {{{1, 3}, 100, {1, 3}, 1}, {{3}, 159, {}, 1}, {{3}, 160, {}, 3}}},
      {"a hole that partly fills keeps its age",
       {{{1, 5}, 100, {1, 5}, 1}, {{2, 5}, 150, {2}, 2}, {{}, 160, {}, 5}}},
      {"a new hole above an old one waits its own margin",
       {{{1, 3}, 100, {1, 3}, 1},
        {{2, 3, 5}, 150, {2, 5}, 3},
        {{}, 160, {}, 3},
        {{}, 210, {}, 5}}},
      {"ids at or below the low-water mark are not taken again",
       {{{1, 2}, 100, {1, 2}, 2}, {{1, 2, 2}, 100, {}, 2}}},
  };
  for (const auto& c : cases) {
    IdCursor cur(0, 60);
    int step = 0;
    for (const Step& s : c.steps) {
      EXPECT_EQ(cur.take(s.offered), s.taken) << c.name << " step " << step;
      cur.advance(s.now);
      EXPECT_EQ(cur.low_water(), s.low) << c.name << " step " << step;
      ++step;
    }
  }
}

// ---- Settings --------------------------------------------------------------

TEST(HooksSettings, ReadFromTheSettingsFileWithTheSecretMasked) {
  const std::string dir = temp_dir("hooks-cfg");
  const std::string path = dir + "/config.inc.php";
  std::ofstream(path) << "$webhooks='native';\n$webhooksecret='" << kSecret
                      << "';\n$webhookmaxage='5';\n";
  Config cfg;
  ::testing::internal::CaptureStderr();
  getcfg(cfg, path.c_str());
  const std::string echo = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(cfg.native_webhooks());
  EXPECT_EQ(cfg.webhooksecret, kSecret);
  EXPECT_EQ(cfg.webhookmaxage, 5);
  EXPECT_EQ(echo.find(kSecret), std::string::npos) << echo;
  EXPECT_NE(echo.find("read:$webhooksecret='****'"), std::string::npos) << echo;

  Config other;
  for (const char* line : {"$webhooks='php';", "$webhookmaxage='0';", "$webhookmaxage='x';"})
    apply_config_line(other, line);
  EXPECT_FALSE(other.native_webhooks());
  EXPECT_EQ(other.webhookmaxage, 72);
  EXPECT_EQ(other.warnings.size(), 3u);
  unlink(path.c_str());
  rmdir(dir.c_str());
}

// ---- The server's side -----------------------------------------------------

// Without native web-hooks every stored result starts `php send_json.php`;
// with them none starts, and each result or delivery report of a `sends`
// row leaves one outbox row of its kind, committed with the change or not
// at all (a received SMS is its own row). With an SMPP server ($smppport),
// whose receipts read the same rows, both.
TEST(HooksNotify, NativeWebhooksWriteTheOutboxInsteadOfStartingPhp) {
  const std::string dir = temp_dir("hooks-notify");
  char* old_cwd = getcwd(nullptr, 0);
  ASSERT_EQ(chdir(dir.c_str()), 0);
  ScriptRecorder php;
  const struct {
    int id;
    const char* set;
  } changes[] = {{1, "`over`=1"}, {2, "error_no=34"}, {3, "received=1"}, {4, "time=now()"},
                 {99, "`over`=1"}};
  enum Mode { kPhp, kNative, kSmpp };
  for (const Mode mode : {kPhp, kNative, kSmpp}) {
    php.clear();
    WorkerHarness h(mode == kPhp ? "hooks_php" : mode == kNative ? "hooks_native" : "hooks_smpp");
    if (mode == kNative) h.cfg.webhooks = "native";
    if (mode == kSmpp) h.cfg.smppport = 2775;
    h.db.exec("insert into sends (id,telnum,`over`) values (1,'100',0),(2,'200',0),(3,'300',1),"
              "(4,'400',0),(5,'500',0)");
    h.start();
    for (const auto& c : changes)
      EXPECT_TRUE(store_sends_change(*h.worker, c.id,
                                     "update sends set " + std::string(c.set) +
                                         " where id=" + std::to_string(c.id)));
    send_json(*h.worker, "recv", 7);
    if (mode != kNative) {
      EXPECT_EQ(php.wait_calls(6).size(), 6u);
    } else {
      std::this_thread::sleep_for(milliseconds(300));
      h.worker->scripts.reap();
      EXPECT_TRUE(php.calls().empty());
    }
    const std::vector<Row> expect = {{"1", "1"}, {"2", "2"}, {"3", "3"}};
    EXPECT_EQ(h.db.rows("select kind,row_id from event_outbox order by id"),
              mode == kPhp ? std::vector<Row>{} : expect)
        << mode;
    if (mode == kPhp) continue;
    // The outbox row refused: the change is rolled back and not stored.
    h.worker->db.fail_hook = [](const char* sql) {
      return strncmp(sql, "insert into event_outbox", 24) == 0;
    };
    EXPECT_FALSE(store_sends_change(*h.worker, 5, "update sends set `over`=1 where id=5"));
    h.worker->db.fail_hook = nullptr;
    EXPECT_EQ(h.db.scalar("select `over` from sends where id=5"), "0") << mode;
  }
  ASSERT_EQ(chdir(old_cwd), 0);
  free(old_cwd);
  std::filesystem::remove_all(dir);
}

// A delivery that waits for a database refusing its login still stops at
// once, and a delivery without native web-hooks posts nothing at all.
TEST(HooksDeliverer, StopsWhileWaitingForTheDatabaseAndNeedsNative) {
  const std::string dir = temp_dir("hooks-stop");
  char* old_cwd = getcwd(nullptr, 0);
  ASSERT_EQ(chdir(dir.c_str()), 0);  // its log lands here
  Config cfg;
  cfg.user = TestDb::user();
  cfg.password = "not the password";
  cfg.webhooks = "native";
  {
    WebhookDeliverer d(cfg);
    d.start();
    std::this_thread::sleep_for(milliseconds(300));
    const auto t = std::chrono::steady_clock::now();
    d.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t, milliseconds(1000));
  }
  TestDb db("hooks_php");
  HookReceiver rx;
  db.exec("insert into `system` (json_recv_url) values ('" + rx.url("/recv") + "')");
  cfg.password = TestDb::password();
  cfg.dbname = db.name();
  cfg.webhooks = "";
  {
    WebhookDeliverer d(cfg);
    d.start();
    std::this_thread::sleep_for(milliseconds(500));
    db.exec("insert into receive (srcnum,msg) values ('1','x')");
    std::this_thread::sleep_for(milliseconds(500));
    d.stop();
  }
  EXPECT_EQ(rx.count(), 0u);
  EXPECT_EQ(db.count("event_cursor"), 0);
  ASSERT_EQ(chdir(old_cwd), 0);
  free(old_cwd);
  std::filesystem::remove_all(dir);
}

// ---- Delivery --------------------------------------------------------------

// The npm verifier, installed once per run into a folder of its own.
class Verifier {
 public:
  static Verifier& get() {
    static Verifier v;
    return v;
  }
  bool ready() const { return ready_; }
  // Not ready because npm cannot reach its registry (the only reason to
  // leave the signatures unchecked).
  bool unreachable() const { return unreachable_; }
  const std::string& why() const { return why_; }
  // Verifies every post with the secret; "" when all pass, else the errors.
  std::string verify(const std::vector<HookPost>& posts) const {
    json list = json::array();
    for (const HookPost& p : posts)
      list.push_back({{"id", p.id}, {"ts", p.timestamp}, {"sig", p.signature}, {"body", p.body}});
    const std::string in = dir_ + "/posts.json";
    std::ofstream(in) << list.dump();
    CommandResult r = run_command({"node", dir_ + "/verify.js", kSecret, in});
    if (r.status != 0) return r.out + r.err;
    return r.out == "verified " + std::to_string(posts.size()) + "\n" ? "" : r.out;
  }

 private:
  Verifier() : dir_("/tmp/zovezeri-npm-standardwebhooks") {
    mkdir(dir_.c_str(), 0755);
    if (access((dir_ + "/node_modules/standardwebhooks").c_str(), F_OK) != 0) {
      CommandResult r = run_command({"npm", "install", "--prefix", dir_, "--no-audit", "--no-fund",
                                     "--loglevel=error", "standardwebhooks"},
                                    {}, 180000);
      if (r.status != 0) {
        // Skipped only when the registry cannot be reached; any other
        // failure (no npm, a broken install) fails the checks.
        unreachable_ = run_command({"npm", "ping", "--loglevel=error"}, {}, 60000).status != 0 &&
                       run_command({"npm", "--version"}).status == 0;
        why_ = (unreachable_ ? "npm cannot reach its registry: " : "npm could not install "
                "standardwebhooks: ") + r.err.substr(0, 300);
        return;
      }
    }
    std::ofstream(dir_ + "/verify.js") << R"(
const fs = require("fs");
const { Webhook } = require("standardwebhooks");
const wh = new Webhook(process.argv[2]);
const posts = JSON.parse(fs.readFileSync(process.argv[3], "utf8"));
let ok = 0;
for (const p of posts) {
  try {
    wh.verify(p.body, { "webhook-id": p.id, "webhook-timestamp": p.ts, "webhook-signature": p.sig });
    ok++;
  } catch (e) {
    console.log("refused " + p.id + ": " + e.message);
  }
}
console.log("verified " + ok);
)";
    ready_ = true;
  }
  std::string dir_;
  bool ready_ = false;
  bool unreachable_ = false;
  std::string why_;
};

// Every post's signature, checked by the npm verifier.
void check_signed(const std::vector<HookPost>& posts) {
  Verifier& v = Verifier::get();
  if (v.ready()) {
    EXPECT_EQ(v.verify(posts), "");
  } else if (v.unreachable()) {
    std::cout << "[  SKIPPED ] signatures not checked: " << v.why() << "\n";
  } else {
    ADD_FAILURE() << v.why();
  }
}

// The delivery as a process: started, stopped (its metrics), killed.
class Driver {
 public:
  Driver(std::string settings, std::vector<std::string> args)
      : settings_(std::move(settings)), args_(std::move(args)), dir_(temp_dir("hooks-driver")) {}
  ~Driver() {
    kill9();
    for (const char* f : {"/out.txt", "/err.txt", "/dopost.log", "/dopost0.log"})
      unlink((dir_ + f).c_str());
    rmdir(dir_.c_str());
  }
  void start() {
    pid_ = fork();
    if (pid_ == 0) {
      const int out = open((dir_ + "/out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err = open((dir_ + "/err.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      dup2(out, 1);
      dup2(err, 2);
      if (chdir(dir_.c_str()) != 0) _exit(127);
      std::vector<std::string> argv = {ZOVEZERI_HOOKS_DRIVER, settings_};
      argv.insert(argv.end(), args_.begin(), args_.end());
      std::vector<char*> av;
      for (std::string& a : argv) av.push_back(a.data());
      av.push_back(nullptr);
      execv(av[0], av.data());
      _exit(127);
    }
  }
  // SIGTERM; the metrics it printed.
  std::string stop() {
    if (pid_ <= 0) return "";
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = 0;
    return read_file(dir_ + "/out.txt");
  }
  pid_t pid() const { return pid_; }
  void kill9() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }

 private:
  std::string settings_;
  std::vector<std::string> args_;
  std::string dir_;
  pid_t pid_ = 0;
};

long metric(const std::string& text, const std::string& name) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(name + " ", 0) == 0) return std::stol(line.substr(name.size() + 1));
  return -1;
}

class HookDelivery : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = std::make_unique<TestDb>("hooks");
    dir_ = temp_dir("hooks");
    settings_ = dir_ + "/config.inc.php";
    std::ofstream(settings_) << "<?php\n$dbuser='" << TestDb::user() << "';\n$dbpw='"
                             << TestDb::password() << "';\n$dbname='" << db_->name()
                             << "';\n$webhooks='native';\n$webhooksecret='" << kSecret
                             << "';\n?>\n";
    db_->exec("insert into `system` (json_recv_url,json_send_url) values ('" + rx_.url("/recv") +
              "','" + rx_.url("/send") + "')");
  }
  void TearDown() override {
    driver_.reset();
    unlink(settings_.c_str());
    rmdir(dir_.c_str());
  }
  // Fast retries: 1 s, doubling, at most 2 s.
  Driver& start_driver(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--first-retry", "1", "--max-retry", "2", "--holder", "a"};
    args.insert(args.end(), extra.begin(), extra.end());
    driver_ = std::make_unique<Driver>(settings_, args);
    driver_->start();
    // The cursor exists once the delivery has read the stream.
    for (int i = 0; i < 250 && db_->count("event_cursor") < 2; ++i)
      std::this_thread::sleep_for(milliseconds(20));
    EXPECT_EQ(db_->count("event_cursor"), 2);
    return *driver_;
  }
  void receive_sms(int n, const std::string& text = "hello") {
    for (int i = 0; i < n; ++i)
      db_->exec("insert into receive (srcnum,msg,mivoid,mivoname,time) values ('+3851" +
                std::to_string(i) + "','" + db_->esc(text) + "',1,'L1',now())");
  }
  // A destination ended as the server ends it: the update, then the outbox row.
  void result(int sends_id, const std::string& update) {
    db_->exec("update sends set " + update + " where id=" + std::to_string(sends_id));
    db_->exec(outbox_insert_sql(sends_id));
  }
  void check_signatures() {
    check_signed(rx_.posts());
  }
  // Every post of one id carries the same body.
  void check_same_body_per_id() {
    std::map<std::string, std::string> body;
    for (const HookPost& p : rx_.posts()) {
      auto [it, fresh] = body.emplace(p.id, p.body);
      EXPECT_EQ(it->second, p.body) << p.id;
    }
  }

  HookReceiver rx_;
  std::unique_ptr<TestDb> db_;
  std::unique_ptr<Driver> driver_;
  std::string dir_, settings_;
};

TEST_F(HookDelivery, ReceivedSmsResultsAndDeliveriesArriveSigned) {
  start_driver();
  receive_sms(1, "Grüße 👋");
  db_->exec("insert into sends (id,messageid,telnum) values (11,5,'+100'),(12,5,'+200')");
  result(11, "`over`=1,mivoid=3,sms_no=77,time=now()");
  result(12, "mivoid=3,error_no=34,time=now()");
  result(11, "received=1");
  ASSERT_TRUE(rx_.wait_ids(4, 10000)) << rx_.count();
  const std::string rid = db_->scalar("select max(id) from receive");
  const std::set<std::string> expect = {"sms.received." + rid, "message.sent.11",
                                        "message.failed.12", "message.delivered.11"};
  EXPECT_EQ(rx_.ids(), expect);
  for (const HookPost& p : rx_.posts()) {
    const json body = json::parse(p.body);
    EXPECT_EQ(p.id.rfind(body["type"].get<std::string>() + ".", 0), 0u) << p.body;
    if (body["type"] == "sms.received") {
      EXPECT_EQ(p.path, "/recv");
      EXPECT_EQ(body["data"]["text"], "Grüße 👋");
      EXPECT_EQ(body["data"]["line"]["name"], "L1");
    } else {
      EXPECT_EQ(p.path, "/send");
      EXPECT_EQ(body["data"]["message_id"], 5);
    }
    if (body["type"] == "message.sent") {
      EXPECT_EQ(body["data"]["sms_no"], 77);
    }
    if (body["type"] == "message.failed") {
      EXPECT_EQ(body["data"]["error"], 34);
    }
  }
  check_signatures();

  // A restart reads the rows again and posts nothing twice.
  const std::string m = driver_->stop();
  EXPECT_EQ(metric(m, "zovezeri_api_webhooks_delivered_total"), 4) << m;
  const size_t before = rx_.count();
  start_driver();
  std::this_thread::sleep_for(milliseconds(1500));
  EXPECT_EQ(rx_.count(), before);
}

// A receiver that is down, then answers 500, then too slowly, then well:
// every event arrives, each attempt with the same id and body.
TEST_F(HookDelivery, ReceiverDownFailingOrSlowGetsEveryEventInTheEnd) {
  rx_.stop();
  start_driver({"--timeout-ms", "400"});
  receive_sms(5);
  std::this_thread::sleep_for(milliseconds(1500));
  rx_.status = 500;
  rx_.start();
  ASSERT_TRUE(rx_.wait_count(10, 10000));  // each tried at least twice
  EXPECT_EQ(rx_.ids().size(), 5u);
  rx_.status = 204;
  rx_.delay_ms = 1000;  // beyond the time-out
  const size_t failing = rx_.count();
  ASSERT_TRUE(rx_.wait_count(failing + 5, 10000));
  rx_.delay_ms = 0;
  db_->exec("update webhook_delivery set next_at=0 where state=0");
  ASSERT_TRUE(db_->wait_zero("select count(*) from webhook_delivery where state<>1", 15));
  EXPECT_EQ(rx_.ids().size(), 5u);
  check_same_body_per_id();
  check_signatures();
  const std::string m = driver_->stop();
  EXPECT_GE(metric(m, "zovezeri_api_webhooks_retried_total"), 10) << m;
  EXPECT_EQ(metric(m, "zovezeri_api_webhooks_delivered_total"), 5) << m;
}

// 410 Gone: nothing more goes to that URL, whatever waits; once `system`
// holds another URL, the waiting events go there.
TEST_F(HookDelivery, GoneStopsTheUrlUntilItChanges) {
  rx_.status = 410;
  start_driver({"--housekeeping", "1"});
  receive_sms(1);
  ASSERT_TRUE(rx_.wait_count(1, 10000));
  receive_sms(2);
  std::this_thread::sleep_for(milliseconds(3000));
  EXPECT_EQ(rx_.count(), 1u);
  EXPECT_EQ(db_->count("webhook_gone"), 1);
  const std::string m = driver_->stop();
  EXPECT_GE(metric(m, "zovezeri_api_webhooks_oldest_undelivered_seconds"), 2) << m;
  EXPECT_EQ(metric(m, "zovezeri_api_webhooks_retried_total"), 1) << m;
  // A restart still posts nothing to that URL.
  start_driver();
  std::this_thread::sleep_for(milliseconds(1500));
  EXPECT_EQ(rx_.count(), 1u);
  rx_.status = 204;
  db_->exec("update `system` set json_recv_url='" + rx_.url("/recv2") + "'");
  ASSERT_TRUE(rx_.wait_ids(3, 10000));
  ASSERT_TRUE(db_->wait_zero("select count(*) from webhook_delivery where state<>1", 10));
  for (const HookPost& p : rx_.posts()) {
    if (p.id != rx_.posts().front().id) {
      EXPECT_EQ(p.path, "/recv2");
    }
  }
  EXPECT_EQ(db_->count("webhook_gone"), 0);
}

// Killed while posts are in flight and started again: every event arrives
// at least once, and a repeat carries the same webhook-id and body.
TEST_F(HookDelivery, KilledMidDeliveryEveryEventArrivesOnce) {
  rx_.delay_ms = 300;
  start_driver({"--in-flight", "8"});
  receive_sms(40);
  ASSERT_TRUE(rx_.wait_count(8, 10000));
  driver_->kill9();
  const size_t at_kill = rx_.ids().size();
  EXPECT_LT(at_kill, 40u);
  rx_.delay_ms = 0;
  start_driver();
  ASSERT_TRUE(rx_.wait_ids(40, 20000)) << rx_.ids().size();
  ASSERT_TRUE(db_->wait_zero("select count(*) from webhook_delivery where state<>1", 10));
  EXPECT_GT(rx_.count(), 40u);  // the posts cut by the kill came again
  check_same_body_per_id();
  check_signatures();
}

// Two connections insert; the later id commits first and is posted; the
// earlier commits seconds later and is posted too.
TEST_F(HookDelivery, RowsCommittedOutOfIdOrderAreNotSkipped) {
  start_driver({"--margin", "3"});
  auto connect = [&] {
    MYSQL* c = mysql_init(nullptr);
    EXPECT_NE(mysql_real_connect(c, "localhost", TestDb::user().c_str(),
                                 TestDb::password().c_str(), db_->name().c_str(), 0, nullptr, 0),
              nullptr);
    return c;
  };
  MYSQL* a = connect();
  MYSQL* b = connect();
  auto q = [](MYSQL* c, const std::string& sql) { EXPECT_EQ(mysql_query(c, sql.c_str()), 0) << mysql_error(c); };
  q(a, "begin");
  q(a, "insert into receive (srcnum,msg) values ('1','first id')");
  q(b, "begin");
  q(b, "insert into receive (srcnum,msg) values ('2','second id')");
  q(b, "commit");
  ASSERT_TRUE(rx_.wait_ids(1, 10000));
  std::this_thread::sleep_for(milliseconds(2000));
  q(a, "commit");
  ASSERT_TRUE(rx_.wait_ids(2, 10000));
  // An id that never commits (rolled back) holds the kept cursor for the
  // margin only; the row after it is posted at once.
  q(a, "begin");
  q(a, "insert into receive (srcnum,msg) values ('3','rolled back')");
  q(a, "rollback");
  q(b, "insert into receive (srcnum,msg) values ('4','after the gap')");
  ASSERT_TRUE(rx_.wait_ids(3, 10000));
  const std::string last = db_->scalar("select max(id) from receive");
  EXPECT_TRUE(db_->wait_zero("select count(*) from event_cursor where stream='receive' and "
                             "low_water<" + last, 10));
  mysql_close(a);
  mysql_close(b);
  std::vector<std::string> texts;
  for (const HookPost& p : rx_.posts()) texts.push_back(json::parse(p.body)["data"]["text"]);
  EXPECT_EQ(texts, (std::vector<std::string>{"second id", "first id", "after the gap"}));
}

// Two deliveries on one database (two zovezeri-api): only the lease's
// holder posts, so each event arrives once; when the holder is killed, the
// other takes over once the lease runs out, and nothing is skipped.
TEST_F(HookDelivery, TwoDeliveriesPostEachEventOnceAndOneTakesOver) {
  start_driver({"--lease", "3"});
  Driver other(settings_, {"--first-retry", "1", "--max-retry", "2", "--lease", "3", "--holder", "b"});
  other.start();
  receive_sms(30);
  ASSERT_TRUE(rx_.wait_ids(30, 10000));
  std::this_thread::sleep_for(milliseconds(1000));
  EXPECT_EQ(rx_.count(), 30u);
  const std::string holder = db_->scalar("select holder from webhook_lease");
  ASSERT_TRUE(holder == "a" || holder == "b") << holder;
  Driver& survivor = holder == "a" ? other : *driver_;
  (holder == "a" ? *driver_ : other).kill9();
  receive_sms(10);
  ASSERT_TRUE(rx_.wait_ids(40, 15000)) << rx_.ids().size();
  EXPECT_NE(db_->scalar("select holder from webhook_lease"), holder);
  const std::string m = survivor.stop();
  EXPECT_EQ(metric(m, "zovezeri_api_webhooks_lease_held"), 0) << m;  // given up at its stop
  EXPECT_EQ(db_->scalar("select until from webhook_lease"), "0");
}

// An event that fails for the whole maximum age is given up: the command
// tool lists it and sends it again.
TEST_F(HookDelivery, GivenUpEventsAreListedAndSentAgain) {
  rx_.status = 500;
  start_driver({"--max-age-seconds", "2"});
  receive_sms(1);
  ASSERT_TRUE(db_->wait_zero("select 1-count(*) from webhook_delivery where state=2", 10));
  const std::string id = db_->scalar("select event_id from webhook_delivery");
  const std::string ctl = build_dir() + "/zovezeri_ctl";
  CommandResult list = run_command({ctl, "-c", settings_, "--json", "hooks"});
  ASSERT_EQ(list.status, 0) << list.err;
  const json failed = json::parse(list.out);
  ASSERT_EQ(failed.size(), 1u) << list.out;
  EXPECT_EQ(failed[0]["id"], id);
  EXPECT_EQ(failed[0]["type"], "sms.received");
  EXPECT_EQ(failed[0]["last_status"], 500);
  EXPECT_EQ(failed[0]["payload"]["data"]["text"], "hello");
  CommandResult text = run_command({ctl, "-c", settings_, "hooks"});
  EXPECT_NE(text.out.find(id), std::string::npos) << text.out;

  rx_.status = 204;
  const size_t before = rx_.count();
  CommandResult again = run_command({ctl, "-c", settings_, "hooks", "resend", id});
  EXPECT_EQ(again.status, 0) << again.err;
  ASSERT_TRUE(rx_.wait_count(before + 1, 10000));
  CommandResult unknown = run_command({ctl, "-c", settings_, "hooks", "resend", id});
  EXPECT_NE(unknown.status, 0);  // no longer given up
  const std::string m = driver_->stop();
  EXPECT_EQ(metric(m, "zovezeri_api_webhooks_given_up_total"), 1) << m;
  EXPECT_EQ(metric(m, "zovezeri_api_webhooks_delivered_total"), 1) << m;
}


// End to end, every program a process: an SMS sent through zovezeri-api
// goes out on a fleet_sim line, and its message.sent and message.delivered
// arrive from zovezeri-api's own delivery, signed; every SMS the lines
// receive arrives as sms.received. The server starts no send_json.php.
TEST(HooksServer, SentThroughTheApiAndReceivedEventsArriveSigned) {
  ScriptRecorder php;  // first on PATH: any send_json.php would be recorded
  TestDb db("hooks_server");
  HookReceiver rx;
  db.exec("insert into `system` (json_recv_url,json_send_url) values ('" + rx.url("/recv") +
          "','" + rx.url("/send") + "')");
  ServerProcess server(db.name());
  server.set_setting("$webhooks", "native");
  server.set_setting("$webhooksecret", kSecret);
  server.start();
  ASSERT_TRUE(server.wait_serving(10000)) << server.stderr_text();
  ApiProcess api(db.name(), server.port(),
                 "$webhooks='native';\n$webhooksecret='" + kSecret + "';\n");
  const std::string key = make_key(api.settings(), "app");
  FleetProcess fleet(server, {"--lines", "2", "--create", "--rate", "2", "--keepalive", "2",
                              "--duration", "120"});
  ASSERT_TRUE(db.wait_zero("select 2-count(*) from mivo where alive=1 and gsm_status='LOGIN'", 20));
  const HttpReply r = http("POST", api.url("/v1/messages"),
                           R"({"to":["+15550100","+15550101"],"text":"hi"})",
                           {"Authorization: Bearer " + key, "Content-Type: application/json"});
  ASSERT_EQ(r.status, 202) << r.body << api.log();
  std::set<std::string> expect;
  const json accepted = json::parse(r.body);
  for (const json& d : accepted["destinations"]) {
    const std::string id = std::to_string(d.get<long>());
    expect.insert("message.sent." + id);
    expect.insert("message.delivered." + id);
  }
  ASSERT_EQ(expect.size(), 4u) << r.body;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto missing = [&] {
    std::set<std::string> m;
    const std::set<std::string> got = rx.ids();
    for (const std::string& id : expect)
      if (!got.contains(id)) m.insert(id);
    return m;
  };
  while (!missing().empty() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(milliseconds(100));
  EXPECT_TRUE(missing().empty()) << fleet.summary() << api.log();
  fleet.stop();
  // Every SMS the server stored arrives as sms.received.
  for (const Row& row : db.rows("select id from receive")) expect.insert("sms.received." + *row[0]);
  EXPECT_GE(expect.size(), 5u);
  while (!missing().empty() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(milliseconds(100));
  EXPECT_TRUE(missing().empty());
  for (const HookPost& p : rx.posts()) {
    const json body = json::parse(p.body);
    EXPECT_EQ(p.path, body["type"] == "sms.received" ? "/recv" : "/send") << p.body;
  }
  for (const auto& call : php.calls())
    EXPECT_NE(call.empty() ? "" : call[0], "send_json.php");
  check_signed(rx.posts());
  const std::string m = http("GET", api.url("/metrics")).body;
  EXPECT_GE(metric(m, "zovezeri_api_webhooks_delivered_total"), 5) << m;
  EXPECT_EQ(api.terminate(), 0) << api.log();
  server.stop();
}

}  // namespace
}  // namespace zovezeri::testing
