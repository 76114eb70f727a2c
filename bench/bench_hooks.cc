// Web-hook events a second, posted by zovezeri-api (a real process, its
// HTTP side idle) to a local receiver that answers 204, against the path the
// server takes without native web-hooks: one `php send_json.php recv ID`
// per event, started by the server's script runner (at most 32 at once)
// with the real `php` and the web interface's stand-in script, in the same
// run. Prints both rates and their ratio (goal: at least 1,000 a second and
// at least 10 times the php path), then the delivery's memory while 10,000
// events wait for a receiver that is down.
//
//   eval "$(scripts/mariadb-local start /tmp/zdb)"; build/normal/bench_hooks [events]
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "notify/scripts.h"
#include "support/api_process.h"
#include "support/bench_util.h"
#include "support/hook_receiver.h"
#include "support/test_db.h"
#include "support/udp_peer.h"

using namespace zovezeri;
using namespace zovezeri::testing;

namespace {

// A figure of /proc/PID/status in kB ("VmRSS", "VmHWM").
long status_kb(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  return -1;
}

void wait_cursor(TestDb& db) {
  for (int i = 0; i < 500 && db.count("event_cursor") < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// `n` received SMS in statements of 1,000 rows.
void insert_sms(TestDb& db, int n) {
  for (int done = 0; done < n;) {
    std::string sql = "insert into receive (srcnum,msg,mivoid,mivoname,time) values ";
    for (int i = 0; i < 1000 && done < n; ++i, ++done)
      sql += std::string(i ? "," : "") + "('+38591" + std::to_string(done) +
             "','Bench message with a little text in it',1,'L1',now())";
    db.exec(sql);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int events = argc > 1 ? atoi(argv[1]) : 20000;
  const int php_events = 300;
  TestDb db("bench_hooks");
  HookReceiver rx;
  db.exec("insert into `system` (json_recv_url,json_send_url) values ('" + rx.url("/recv") +
          "','" + rx.url("/send") + "')");
  char tmpl[] = "/tmp/zovezeri-bench-hooks-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = tmpl;
  const std::string native =
      "$webhooks='native';\n$webhooksecret='whsec_MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaSw';\n";
  UdpPeer server;  // told "CRON2" by nobody here

  // Native delivery.
  auto api = std::make_unique<ApiProcess>(db.name(), server.port(), native);
  wait_cursor(db);
  const auto t0 = SteadyClock::now();
  insert_sms(db, events);
  while (rx.count() < static_cast<size_t>(events) && seconds_since(t0) < 300)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const double native_s = seconds_since(t0);
  const size_t posted = rx.count();
  const long native_hwm = status_kb(api->pid(), "VmHWM");
  api->terminate();
  const double native_rate = posted / native_s;

  // The php path: the real php with the stand-in script, as the server
  // starts it for each event.
  const std::string cwd = dir + "/web";
  mkdir(cwd.c_str(), 0755);
  std::ofstream(cwd + "/send_json.php") << std::ifstream(ZOVEZERI_SOURCE_DIR "/web/send_json.php").rdbuf();
  char* old_cwd = getcwd(nullptr, 0);
  if (chdir(cwd.c_str()) != 0) return 1;
  double php_rate = 0;
  {
    QuietOutput quiet;
    ScriptRunner runner;
    const auto t1 = SteadyClock::now();
    for (int i = 1; i <= php_events; ++i) {
      runner.spawn({"php", "send_json.php", "recv", std::to_string(i)}, "dopost.log");
      runner.reap();
    }
    while (runner.running() + runner.queued() > 0) {
      runner.reap();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    php_rate = php_events / seconds_since(t1);
  }
  if (chdir(old_cwd) != 0) return 1;
  free(old_cwd);

  printf("web-hook deliveries to a local receiver answering 204: %zu in %.2f s = %.0f/s "
         "(goal >= 1000/s)\n",
         posted, native_s, native_rate);
  printf("php send_json.php per event (real php, 32 at once): %d in %.2f s = %.0f/s\n",
         php_events, php_events / php_rate, php_rate);
  printf("ratio: %.1fx (goal >= 10x)\n", native_rate / php_rate);
  printf("zovezeri-api peak memory while delivering: %ld kB\n", native_hwm);

  // 10,000 events waiting for a receiver that is down.
  rx.stop();
  db.exec("delete from webhook_delivery");
  api = std::make_unique<ApiProcess>(db.name(), server.port(), native);
  wait_cursor(db);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long rss_idle = status_kb(api->pid(), "VmRSS");
  insert_sms(db, 10000);
  const auto t2 = SteadyClock::now();
  while (db.count("webhook_delivery", "state=0") < 10000 && seconds_since(t2) < 120)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::this_thread::sleep_for(std::chrono::seconds(12));  // two rounds of retries
  const long waiting = db.count("webhook_delivery", "state=0");
  printf("with %ld undelivered events waiting: zovezeri-api RSS %ld kB (%ld kB before "
         "them), peak %ld kB; table webhook_delivery %s kB on disk\n",
         waiting, status_kb(api->pid(), "VmRSS"), rss_idle, status_kb(api->pid(), "VmHWM"),
         db.scalar("select round((data_length+index_length)/1024) from information_schema.tables "
                   "where table_schema=database() and table_name='webhook_delivery'")
             .c_str());
  api->terminate();
  for (const char* f : {"/send_json.php", "/dopost.log", "/outbox.jsonl"}) unlink((cwd + f).c_str());
  rmdir(cwd.c_str());
  rmdir(dir.c_str());
  return 0;
}
