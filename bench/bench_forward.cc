// New SMS per second through the server with forwarding on (every SMS starts
// three scripts: the web-hook notice, the mail and the HTTP forward) against
// the same with forwarding off (the web-hook notice only), in one run. Prints
// both rates and their ratio.
//
// A second figure checks that starting a script costs the loop no more than
// the start itself: the ceiling is the rate without forwarding slowed by two
// bare process starts per SMS (the same runner and the same no-op `php`,
// timed alone in the same run), and the forwarding rate is printed against it.
//
// The worker runs in this process on its own thread with the real clock and
// a real UDP socket, its traces going to /dev/null as in a daemon without -d;
// a no-op `php` (/bin/true) is first on PATH.
//
//   eval "$(scripts/mariadb-local start /tmp/zdb)"; build/normal/bench_forward [seconds]
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "notify/scripts.h"
#include "support/bench_util.h"
#include "support/test_db.h"
#include "support/udp_peer.h"

using namespace zovezeri;
using namespace zovezeri::testing;

namespace {

const std::string kText = "Meeting moved to 15:30; room 2. Don't be late.";

// Sequential RECEIVE round trips from line `line` for `seconds`; SMS/s.
double server_rate(int port, const std::string& line, double seconds, long* next, long* lost) {
  UdpPeer peer;
  long n = 0;
  const auto start = SteadyClock::now();
  while (seconds_since(start) < seconds) {
    const long i = (*next)++;
    peer.send(port, "RECEIVE:" + std::to_string(i) + ";id:" + line + ";password:pw;srcnum:0612" +
                        std::to_string(i % 100000) + ";msg:" + kText);
    if (peer.recv(2000)) {
      ++n;
    } else {
      ++*lost;
    }
  }
  return n / seconds_since(start);
}

// Seconds per pair of bare script starts (mail, HTTP forward), as the
// forwarding starts them.
double spawn_pair_seconds(double seconds) {
  ScriptRunner scripts;
  long n = 0;
  const auto start = SteadyClock::now();
  while (seconds_since(start) < seconds) {
    scripts.spawn({"php", "send_mail.php", "ops@example.com", "MiVO(L2) received a SMS.", kText},
                  nullptr);
    scripts.spawn({"php", "dopost.php", "http://hook/in", "L2", "0612", kText}, kScriptLog);
    ++n;
  }
  const double per_pair = seconds_since(start) / n;
  while (scripts.running() > 0) scripts.reap();
  return per_pair;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? atof(argv[1]) : 4.0;

  NoopPhpFolder folder("bench-forward");

  long next = 1, lost = 0;
  double best_plain = 0, best_forward = 0, best_pair = 1e9;
  {
    TestDb db("bench_forward");
    // L1 forwards nothing; L2 forwards by mail and HTTP.
    db.exec(
        "insert into mivo (id,name,password,report_mail,fwd_mail_enable,report_http,"
        "fwd_http_enable) values (1,'L1','pw','',0,'',0),"
        "(2,'L2','pw','ops@example.com',1,'http://hook/in',1)");

    ThreadedWorker server(db.name());
    const int port = server.port();

    server_rate(port, "L1", 0.3, &next, &lost);  // warm-up
    server_rate(port, "L2", 0.3, &next, &lost);
    for (int round = 0; round < 2; ++round) {
      best_plain = std::max(best_plain, server_rate(port, "L1", seconds, &next, &lost));
      best_forward = std::max(best_forward, server_rate(port, "L2", seconds, &next, &lost));
      best_pair = std::min(best_pair, spawn_pair_seconds(seconds / 4));
    }
  }

  if (lost > 0) fprintf(stderr, "%ld RECEIVE unanswered\n", lost);
  const double ceiling = 1.0 / (1.0 / best_plain + best_pair);
  printf("RECEIVE new SMS/s: forwarding on %.0f, off %.0f, ratio %.2f\n", best_forward, best_plain,
         best_forward / best_plain);
  printf("  ceiling (off + two bare script starts, %.0f us, per SMS) %.0f, ratio %.2f\n",
         best_pair * 1e6, ceiling, best_forward / ceiling);
  return 0;
}
