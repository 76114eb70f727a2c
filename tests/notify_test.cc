// The three script runners, the forwarding of received SMS and the web-hook
// notices, with the recording `php` first on PATH: what each script receives,
// what is skipped, where the output goes, and that no text is ever run by a
// shell and no child is left behind.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "notify/notify.h"
#include "notify/scripts.h"
#include "support/script_recorder.h"
#include "support/worker_harness.h"

namespace zovezeri::testing {
namespace {

using Calls = std::vector<std::vector<std::string>>;

// Children of this process that have ended but were not collected.
int zombie_children() {
  int zombies = 0;
  DIR* proc = opendir("/proc");
  while (dirent* e = readdir(proc)) {
    std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    std::istringstream rest(stat.substr(paren + 1));
    char state = 0;
    int ppid = 0;
    rest >> state >> ppid;
    if (state == 'Z' && ppid == getpid()) ++zombies;
  }
  closedir(proc);
  return zombies;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class NotifyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The scripts run in the worker's folder and append to its dopost.log.
    char tmpl[] = "/tmp/zovezeri-notify-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    old_cwd_ = getcwd(nullptr, 0);
    dir_ = tmpl;
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    php_ = new ScriptRecorder();  // PATH first, so the worker's children find it
    h_ = new WorkerHarness("notify");
    h_->db.exec(
        "insert into mivo (id,name,password,report_mail,fwd_mail_enable,report_http,"
        "fwd_http_enable) values "
        "(1,'L1','p1','own@example.com', 1,'',0),"
        "(2,'L2','p2','',                1,'',0),"
        "(3,'L3','p3','x@example.com',   0,'',1),"
        "(4,'L4','p4','both@example.com',1,'http://hook/in',1),"
        "(5,'L5','p5','y@example.com',   2,'http://hook/in',2)");
    h_->db.exec("insert into system (report_mail) values ('ops@example.com')");
    h_->start();
    online();
  }
  // Keepalives of L1 and L4, which report their own numbers (the silence
  // check empties them once the fake clock has moved on).
  static void online() {
    h_->deliver("req:1;id:L1;pass:p1;num:555;signal:9;gsm_status:LOGIN;");
    h_->deliver("req:1;id:L4;pass:p4;num:777;signal:9;gsm_status:LOGIN;");
    h_->gateway.drain();
  }
  static void TearDownTestSuite() {
    delete h_;
    delete php_;
    if (chdir(old_cwd_) != 0) perror("chdir");
    free(old_cwd_);
    std::string rm = "rm -rf '" + dir_ + "'";
    if (system(rm.c_str()) != 0) perror("rm");
  }
  void SetUp() override {
    settle();
    php_->clear();
  }

  Worker& w() { return *h_->worker; }

  // Waits until every started script has ended and been collected.
  static void settle() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      h_->worker->scripts.reap();
      if (h_->worker->scripts.running() == 0) return;
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << h_->worker->scripts.running() << " scripts still running";
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // Runs main-loop passes (a few milliseconds apart in real time) until no
  // script is running or waiting.
  static void run_until_scripts_end(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while ((h_->worker->scripts.running() > 0 || h_->worker->scripts.queued() > 0) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      h_->pass();
    }
    EXPECT_EQ(h_->worker->scripts.queued(), 0u);
    EXPECT_EQ(h_->worker->scripts.running(), 0u);
  }
  // What the scripts received since the last clear, in a fixed order (the
  // children may record in any order).
  static Calls recorded() {
    settle();
    Calls c = php_->calls();
    std::sort(c.begin(), c.end());
    return c;
  }

  static WorkerHarness* h_;
  static ScriptRecorder* php_;
  static std::string dir_;
  static char* old_cwd_;
};
WorkerHarness* NotifyTest::h_ = nullptr;
ScriptRecorder* NotifyTest::php_ = nullptr;
std::string NotifyTest::dir_;
char* NotifyTest::old_cwd_ = nullptr;

TEST_F(NotifyTest, RunnersPassArgumentsInOrderAndSkipMissingOnes) {
  struct Case {
    const char* what;
    std::function<int(Worker&)> run;
    Calls expect;
  } cases[] = {
      {"mail", [](Worker& w) { return send_mail(w, "to@x", "Subj", "Body"); },
       {{"send_mail.php", "to@x", "Subj", "Body"}}},
      {"mail with empty texts", [](Worker& w) { return send_mail(w, "", "", ""); },
       {{"send_mail.php", "", "", ""}}},
      {"mail without recipient", [](Worker& w) { return send_mail(w, nullptr, "s", "b"); }, {}},
      {"mail without subject", [](Worker& w) { return send_mail(w, "t", nullptr, "b"); }, {}},
      {"mail without body", [](Worker& w) { return send_mail(w, "t", "s", nullptr); }, {}},
      {"http", [](Worker& w) { return send_http(w, "http://u/", "L1", "+1", "hi"); },
       {{"dopost.php", "http://u/", "L1", "+1", "hi"}}},
      {"http with empty url", [](Worker& w) { return send_http(w, "", "L1", "+1", ""); },
       {{"dopost.php", "", "L1", "+1", ""}}},
      {"http without name", [](Worker& w) { return send_http(w, "u", nullptr, "+1", "t"); }, {}},
      {"http without number", [](Worker& w) { return send_http(w, "u", "L", nullptr, "t"); }, {}},
      {"http without text", [](Worker& w) { return send_http(w, "u", "L", "+1", nullptr); }, {}},
      {"json recv", [](Worker& w) { return send_json(w, "recv", 5); },
       {{"send_json.php", "recv", "5"}}},
      {"json send", [](Worker& w) { return send_json(w, "send", -12); },
       {{"send_json.php", "send", "-12"}}},
      {"json id 0", [](Worker& w) { return send_json(w, "recv", 0); }, {}},
      {"json empty kind", [](Worker& w) { return send_json(w, "", 3); }, {}},
      {"json no kind", [](Worker& w) { return send_json(w, nullptr, 3); }, {}},
  };
  for (const Case& c : cases) {
    php_->clear();
    EXPECT_EQ(c.run(w()), 0) << c.what;
    EXPECT_EQ(recorded(), c.expect) << c.what;
  }
}

TEST_F(NotifyTest, HostileTextsReachTheScriptUnchangedAndAreNeverRun) {
  const std::string mark = dir_ + "/ran";
  const std::string text = "it\\'s $(touch " + mark + "1) `touch " + mark + "2` \"q\" a\\b; touch " +
                           mark + "3\nline 2 | touch " + mark + "4 & '";
  const std::string url = "http://h/?a=1&b=$(touch " + mark + "5)";
  const std::string name = "L\"; touch " + mark + "6; \"";
  send_mail(w(), name.c_str(), text.c_str(), text.c_str());
  send_http(w(), url.c_str(), name.c_str(), "`touch x`", text.c_str());
  send_json(w(), "recv;touch x", 7);
  Calls expect = {
      {"dopost.php", url, name, "`touch x`", text},
      {"send_json.php", "recv;touch x", "7"},
      {"send_mail.php", name, text, text},
  };
  EXPECT_EQ(recorded(), expect);
  for (int i = 1; i <= 6; ++i) {
    EXPECT_NE(access((mark + std::to_string(i)).c_str(), F_OK), 0) << "ran " << i;
  }
}

TEST_F(NotifyTest, ForwarderAndWebHookOutputGoesToDopostLogMailOutputDoesNot) {
  std::ofstream("dopost.log", std::ios::trunc);
  send_mail(w(), "to@x", "s", "b");
  send_http(w(), "http://u/", "L1", "+1", "hi");
  send_json(w(), "send", 9);
  recorded();
  const std::string log = read_file("dopost.log");
  EXPECT_NE(log.find("fake php dopost.php"), std::string::npos) << log;
  EXPECT_NE(log.find("fake php send_json.php"), std::string::npos) << log;
  EXPECT_EQ(log.find("fake php send_mail.php"), std::string::npos) << log;
  // A time stamp line ahead of each of the two scripts' output.
  const std::regex stamp("\\d\\d:\\d\\d:\\d\\d [A-Z]+ \\d{4}\n");
  EXPECT_EQ(std::distance(std::sregex_iterator(log.begin(), log.end(), stamp),
                          std::sregex_iterator()),
            2)
      << log;
}

TEST_F(NotifyTest, ForwardingFollowsTheLineSettings) {
  ASSERT_EQ(std::string(w().report.report_mail), "ops@example.com");
  auto mail = [](const std::string& to, const std::string& line, const std::string& num) {
    return std::vector<std::string>{"send_mail.php", to, "MiVO(" + line + ") received a SMS.",
                                    "MiVO(Id:" + line + ",Number:" + num +
                                        ") received a SMS.\nNumber:+4477\nContent:it\\'s \"x\""};
  };
  struct Case {
    int line;
    const char* name;
    Calls expect;
  } cases[] = {
      {1, "L1", {mail("own@example.com", "L1", "555")}},
      {2, "L2", {mail("ops@example.com", "L2", "")}},  // no recipient of its own
      {3, "L3", {}},                                   // HTTP on, but no address
      {4, "L4",
       {{"dopost.php", "http://hook/in", "L4", "+4477", "it\\'s \"x\""},
        mail("both@example.com", "L4", "777")}},
      {5, "L5", {}},   // only 1 switches forwarding on
      {99, "L9", {}},  // no such line
  };
  for (const Case& c : cases) {
    php_->clear();
    EXPECT_EQ(check_email_forward_sms(w(), c.line, c.name, "+4477", "it\\'s \"x\""), 0);
    EXPECT_EQ(recorded(), c.expect) << "line " << c.line;
  }

  php_->clear();
  w().db.fail_hook = [](const char* sql) { return strstr(sql, "fwd_mail_enable") != nullptr; };
  check_email_forward_sms(w(), 4, "L4", "+4477", "x");
  w().db.fail_hook = nullptr;
  EXPECT_EQ(recorded(), Calls{}) << "a failed query sends nothing";
}

TEST_F(NotifyTest, SystemSaveSwitchesWebHookFlagsOnOnly) {
  EXPECT_EQ(w().enable_send_sms_json, 0);
  EXPECT_EQ(w().enable_recv_sms_json, 0);
  h_->db.exec("update system set json_recv_url='http://j/recv'");
  ASSERT_EQ(h_->roundtrip("SYSTEM_SAVE"), "OK");
  EXPECT_EQ(w().enable_send_sms_json, 0);
  EXPECT_EQ(w().enable_recv_sms_json, 1);
  h_->db.exec("update system set json_recv_url='', json_send_url='http://j/send'");
  ASSERT_EQ(h_->roundtrip("SYSTEM_SAVE"), "OK");
  EXPECT_EQ(w().enable_send_sms_json, 1);
  EXPECT_EQ(w().enable_recv_sms_json, 1);
}

// A received SMS, end to end: the web-hook notice with the new row, the
// mail and the HTTP forward as the line is set; a repeat starts nothing.
TEST_F(NotifyTest, ReceivedSmsIsAnnouncedAndForwarded) {
  online();
  auto last_id = [] { return h_->db.scalar("select max(id) from receive"); };
  ASSERT_EQ(h_->roundtrip("RECEIVE:21;id:L4;password:p4;srcnum:+4477;msg:Hi, it's me"),
            "RECEIVE 21 OK");
  const std::string text = "Hi, it\\'s me";  // as the scripts get it
  Calls expect = {
      {"dopost.php", "http://hook/in", "L4", "+4477", text},
      {"send_json.php", "recv", last_id()},
      {"send_mail.php", "both@example.com", "MiVO(L4) received a SMS.",
       "MiVO(Id:L4,Number:777) received a SMS.\nNumber:+4477\nContent:" + text},
  };
  EXPECT_EQ(recorded(), expect);

  php_->clear();
  ASSERT_EQ(h_->roundtrip("RECEIVE:21;id:L4;password:p4;srcnum:+4477;msg:Hi, it's me"),
            "RECEIVE 21 OK");
  EXPECT_EQ(recorded(), Calls{}) << "a repeat starts nothing";

  php_->clear();
  ASSERT_EQ(h_->roundtrip("RECEIVE:22;id:L2;password:p2;srcnum:100;msg:x"), "RECEIVE 22 OK");
  expect = {
      {"send_json.php", "recv", last_id()},
      {"send_mail.php", "ops@example.com", "MiVO(L2) received a SMS.",
       "MiVO(Id:L2,Number:) received a SMS.\nNumber:100\nContent:x"},
  };
  EXPECT_EQ(recorded(), expect);
}

TEST_F(NotifyTest, DeliveryReportAnnouncesTheSend) {
  h_->db.exec("insert into sends (mivoid,sms_no,time) values (4,77,now())");
  const std::string id = h_->db.scalar("select max(id) from sends");
  ASSERT_EQ(h_->roundtrip("DELIVER:5;id:L4;password:p4;sms_no:77;state:0"), "DELIVER 5 OK");
  EXPECT_EQ(recorded(), (Calls{{"send_json.php", "send", id}}));
}

TEST_F(NotifyTest, HostileSmsTextIsForwardedAsOneArgumentAndNeverRun) {
  online();
  const std::string mark = dir_ + "/sms";
  const std::string text = "$(touch " + mark + "1) `touch " + mark + "2` \"q\" a\\b; touch " + mark +
                           "3\nline 2 | touch " + mark + "4 '";
  ASSERT_EQ(h_->roundtrip("RECEIVE:31;id:L4;password:p4;srcnum:+1;msg:" + text), "RECEIVE 31 OK");
  std::string escaped = text;
  escaped.insert(escaped.size() - 1, "\\");
  Calls c = recorded();
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[0], (std::vector<std::string>{"dopost.php", "http://hook/in", "L4", "+1", escaped}));
  EXPECT_EQ(c[2].back(), "MiVO(Id:L4,Number:777) received a SMS.\nNumber:+1\nContent:" + escaped);
  for (int i = 1; i <= 4; ++i) {
    EXPECT_NE(access((mark + std::to_string(i)).c_str(), F_OK), 0) << "ran " << i;
  }
}

// A burst of forwarded SMS: the main loop collects every script it started.
TEST_F(NotifyTest, NoZombiesAfterABurstOfForwardedSms) {
  for (int i = 0; i < 100; ++i) {
    h_->deliver("RECEIVE:" + std::to_string(1000 + i) + ";id:L4;password:p4;srcnum:+9;msg:m" +
                std::to_string(i));
  }
  h_->gateway.drain();
  run_until_scripts_end(std::chrono::seconds(20));
  EXPECT_EQ(php_->calls().size(), 300u);
  EXPECT_EQ(w().scripts.running(), 0u);
  EXPECT_EQ(zombie_children(), 0);
}

// A burst of slow scripts: never more than the bound alive at once, the rest
// wait and every call is made.
TEST_F(NotifyTest, SlowScriptsNeverExceedTheBoundAndNoneIsLost) {
  php_->set_sleep_ms(2000);
  for (int i = 0; i < 200; ++i) {
    h_->deliver("RECEIVE:" + std::to_string(3000 + i) + ";id:L4;password:p4;srcnum:+9;msg:s" +
                std::to_string(i));
  }
  h_->gateway.drain();
  EXPECT_EQ(w().scripts.running(), ScriptRunner::kMaxRunning);
  run_until_scripts_end(std::chrono::seconds(120));
  php_->set_sleep_ms(0);
  EXPECT_EQ(php_->live(), std::make_pair(0L, static_cast<long>(ScriptRunner::kMaxRunning)));
  // Three calls per SMS: its web-hook, its mail and its HTTP forward.
  std::map<std::string, int> per_text;
  const Calls c = php_->calls();
  EXPECT_EQ(c.size(), 600u);
  for (const auto& call : c) {
    if (call[0] != "send_json.php") ++per_text[call.back().substr(call.back().rfind('s'))];
  }
  EXPECT_EQ(per_text.size(), 200u);
  for (const auto& [text, n] : per_text) EXPECT_EQ(n, 2) << text;
}

// Queued starts keep their order; past the queue's bound a start is refused.
TEST_F(NotifyTest, QueuedScriptsStartInOrderAndAFullQueueRefuses) {
  w().scripts.set_limits(1, 5);
  for (int i = 0; i < 3; ++i) send_json(w(), "send", 100 + i);
  run_until_scripts_end(std::chrono::seconds(10));
  Calls c = php_->calls();
  ASSERT_EQ(c.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(c[i].back(), std::to_string(100 + i));

  php_->clear();
  php_->set_sleep_ms(300);
  for (int i = 0; i < 10; ++i) send_json(w(), "send", 200 + i);  // 1 runs, 5 wait, 4 refused
  EXPECT_EQ(w().scripts.queued(), 5u);
  run_until_scripts_end(std::chrono::seconds(10));
  php_->set_sleep_ms(0);
  w().scripts.set_limits(ScriptRunner::kMaxRunning, ScriptRunner::kMaxQueued);
  c = php_->calls();
  ASSERT_EQ(c.size(), 6u);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(c[i].back(), std::to_string(200 + i));
  EXPECT_NE(read_file("dopost.log").find("script queue full"), std::string::npos);
}

// A script does not inherit NOTIFY_SOCKET (it could change the service's
// state with NotifyAccess=all); the rest of the environment it does.
TEST(Scripts, NoScriptInheritsNotifySocket) {
  char tmpl[] = "/tmp/zovezeri-env-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string out = std::string(tmpl) + "/env";
  setenv("NOTIFY_SOCKET", "/run/systemd/notify", 1);
  setenv("ZOVEZERI_KEPT", "yes", 1);
  ScriptRunner r;
  ASSERT_GT(r.spawn({"env"}, out.c_str()), 0);
  unsetenv("NOTIFY_SOCKET");
  unsetenv("ZOVEZERI_KEPT");
  for (int i = 0; i < 500 && r.running() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    r.reap();
  }
  std::ifstream in(out);
  const std::string env((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(env.find("ZOVEZERI_KEPT=yes"), std::string::npos) << env;
  EXPECT_EQ(env.find("NOTIFY_SOCKET"), std::string::npos) << env;
  unlink(out.c_str());
  rmdir(tmpl);
}

}  // namespace
}  // namespace zovezeri::testing
