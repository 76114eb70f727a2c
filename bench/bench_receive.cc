// New SMS per second through the server (RECEIVE datagrams, each answered
// before the next is sent) against the ceiling of the work a new SMS needs:
// the address-book lookup, the insert (its id as the server reports it with
// the insert) and the line's forwarding settings, issued by a bare
// Connector/C loop on the same MariaDB in the same run, plus one start of
// the web-hook's process (the
// server starts it for every new SMS, whatever the web-hook settings say;
// the same no-op `php`, started by the same runner). Prints the rates and
// the ratio against that ceiling (goal 0.9), and against the statements
// alone. Then the same with zovezeri-api running beside the server and
// delivering every new SMS as a web-hook to a local receiver answering 204
// (the server's settings unchanged; goal: not below 0.95 of the rate
// without it).
//
// The worker runs in this process on its own thread with the real clock and
// a real UDP socket, its traces going to /dev/null as in a daemon without -d.
// Forwarding is off for the line; the web-hook script still starts once per
// SMS, so a no-op `php` is put first on PATH.
//
//   eval "$(scripts/mariadb-local start /tmp/zdb)"; build/normal/bench_receive [seconds]
#include <fcntl.h>
#include <mysql.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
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

constexpr int kContacts = 2000;
const std::string kText =
    "Your balance is 12.50 EUR. Don't forget: top up before 31/12; reply HELP for help.";

// The sender of SMS number i: every other one is in the address book.
std::string sender(long i) {
  return (i % 2 == 0 ? "06" : "07") + std::to_string(10000000 + (i / 2) % kContacts);
}

// The statements the server issues for one new national SMS, bare.
class BareClient {
 public:
  explicit BareClient(const std::string& dbname) : db_(dbname) {}

  // SMS per second; with `scripts`, each SMS also starts the no-op php.
  double rate(double seconds, long* next, ScriptRunner* scripts = nullptr) {
    long n = 0;
    const auto start = SteadyClock::now();
    while (seconds_since(start) < seconds) {
      const long i = (*next)++;
      one(i);
      if (scripts != nullptr) {
        scripts->spawn({"php", "send_json.php", "recv", std::to_string(i)}, kScriptLog);
      }
      ++n;
    }
    if (scripts != nullptr) {
      while (scripts->running() > 0) scripts->reap();
    }
    return n / seconds_since(start);
  }

 private:
  std::string esc(const std::string& s) { return db_.esc(s); }
  void query(const std::string& sql, bool rows) { db_.query(sql, rows); }
  void one(long i) {
    const std::string num = esc(sender(i));
    query("(SELECT provider,tel,id,name,0 as level FROM receiver where tel='" + num +
              "') union (SELECT provider1,tel1,id,name1,1 FROM receiver where tel1='" + num +
              "' ) union (SELECT provider2,tel2,id,name2,2 FROM receiver where tel2='" + num +
              "' ) limit 1",
          true);
    query("insert into receive (srcnum,provid,msg,mivoid,mivoname,srcid,srcname,srclevel,`time`,"
          "smscnum, senttime) \t\t\t\tvalues ('" + num + "','0','" + esc(kText) +
              "','1','L1','0','','0', now(),'+4479', '2024-05-06 07:08:09')",
          false);
    (void)db_.last_insert_id();  // as the server reports it with the insert
    query("select report_mail,fwd_mail_enable,report_http,fwd_http_enable,num from mivo where id=1",
          true);
  }

  BareDb db_;
};

// Sequential RECEIVE round trips to the worker for `seconds`.
double server_rate(int port, double seconds, long* next, long* lost) {
  UdpPeer peer;
  long n = 0;
  const auto start = SteadyClock::now();
  while (seconds_since(start) < seconds) {
    const long i = (*next)++;
    peer.send(port, "RECEIVE:" + std::to_string(i) + ";id:L1;password:p1;srcnum:" + sender(i) +
                        ";smscnum:+4479;senttime:2024/05/06,07-08-09;msg:" + kText);
    if (peer.recv(2000)) {
      ++n;
    } else {
      ++*lost;
    }
  }
  return n / seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? atof(argv[1]) : 5.0;

  NoopPhpFolder folder("bench-receive");

  long ceiling = 0, served = 0, lost = 0;
  double best_ceiling = 0, best_server = 0, best_with_spawn = 0, best_with_api = 0;
  size_t api_stored = 0, api_delivered = 0;
  {
    TestDb db("bench_receive");
    db.exec("insert into mivo (id,name,password,provider) values (1,'L1','p1',1)");
    db.exec("insert into prov (id,prov,inter) values (1,'P1','+33')");
    std::string contacts = "insert into receiver (tel,tel1,tel2,provider,name) values ";
    for (int c = 0; c < kContacts; ++c) {
      const std::string n = std::to_string(10000000 + c);
      contacts += std::string(c ? "," : "") + "('05" + n + "','04" + n + "','06" + n +
                  "',1,'Contact " + n + "')";
    }
    db.exec(contacts);

    ThreadedWorker server(db.name());
    const int port = server.port();

    BareClient bare(db.name());
    bare.rate(0.3, &ceiling);
    server_rate(port, 0.3, &served, &lost);
    ScriptRunner bare_scripts;
    HookReceiver rx;
    // The server wrote the `system` row at its start.
    db.exec("update `system` set json_recv_url='" + rx.url("/recv") + "'");
    for (int round = 0; round < 2; ++round) {
      best_ceiling = std::max(best_ceiling, bare.rate(seconds, &ceiling));
      best_server = std::max(best_server, server_rate(port, seconds, &served, &lost));
      best_with_spawn =
          std::max(best_with_spawn, bare.rate(seconds / 2, &ceiling, &bare_scripts));
      // zovezeri-api takes the new SMS from here on (not those of the legs
      // before), and delivers each of them.
      const std::string from = db.scalar("select coalesce(max(id),0) from receive");
      db.exec("replace into event_cursor (consumer,stream,low_water) values ('webhooks',"
              "'receive'," + from + "),('webhooks','outbox',0)");
      rx.clear();
      ApiProcess api(db.name(), port,
                     "$webhooks='native';\n$webhooksecret='whsec_MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaSw';\n");
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      best_with_api = std::max(best_with_api, server_rate(port, seconds, &served, &lost));
      const size_t stored =
          std::stoul(db.scalar("select count(*) from receive where id>" + from));
      rx.wait_ids(stored, 30000);
      api_stored += stored;
      api_delivered += rx.ids().size();
      api.terminate();  // gives up its delivery lease for the next round's
    }
  }

  if (lost > 0) fprintf(stderr, "%ld RECEIVE unanswered\n", lost);
  printf("RECEIVE new SMS/s: server %.0f, ceiling (its three statements and the web-hook's "
         "process start) %.0f, ratio %.2f (goal 0.90)\n",
         best_server, best_with_spawn, best_server / best_with_spawn);
  printf("  against the three statements alone (%.0f/s): ratio %.2f\n", best_ceiling,
         best_server / best_ceiling);
  printf("  with zovezeri-api delivering every new SMS as a web-hook: server %.0f/s, ratio "
         "%.2f, %.2f of the ratio without it (goal 0.95); %zu of %zu delivered\n",
         best_with_api, best_with_api / best_with_spawn, best_with_api / best_server,
         api_delivered, api_stored);
  return 0;
}
