// One server on one plain MariaDB against the same server on a three-node
// Galera cluster, in one run: received SMS per second (RECEIVE datagrams,
// each answered before the next is sent) and send-engine SMS per second (a
// type-100 job through 20 simulated lines that answer at once). Prints both
// rates and the cluster's as a ratio of the plain database's.
//
// The worker runs in this process on its own thread with the real clock and
// a real UDP socket; a no-op `php` is first on PATH.
//
//   eval "$(scripts/mariadb-local start /tmp/zdb)"
//   eval "$(GALERA_PORT_BASE=33060 scripts/galera-local start /tmp/zcluster | grep GALERA_)"
//   build/normal/bench_galera [seconds]
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/bench_util.h"
#include "support/test_db.h"
#include "support/udp_peer.h"

using namespace zovezeri;
using namespace zovezeri::testing;

namespace {

constexpr int kLines = 20;
constexpr int kDestinations = 2000;
const std::string kText = "Your parcel 4711 arrives today between 10:00 and 12:00. Reply STOP to opt out.";

std::string word(const std::string& s, int i) {
  std::istringstream in(s);
  std::string w;
  for (int k = 0; k <= i; ++k) in >> w;
  return w;
}

struct Rates {
  double receive = 0;
  double send = 0;
  long unanswered = 0;
  long unfinished = 0;
};

// Both rates of a server on `dbhost`; the test database is made through the
// socket in MYSQL_UNIX_PORT (the same database as `dbhost`).
Rates measure(const std::string& dbhost, double seconds) {
  Rates out;
  TestDb db("bench_galera");
  std::string lines = "insert into mivo (id,name,password,provider) values ";
  for (int id = 1; id <= kLines; ++id) {
    lines += std::string(id > 1 ? "," : "") + "(" + std::to_string(id) + ",'L" + std::to_string(id) +
             "','p" + std::to_string(id) + "',1)";
  }
  db.exec(lines);
  db.exec("insert into prov (id,prov,inter) values (1,'P1','+33')");
  db.exec("insert into message (id,type,msg,prov,`over`,time) values (1,100,'" + db.esc(kText) +
          "','1',0,now())");
  std::string sends = "insert into sends (messageid,telnum) values ";
  for (int i = 0; i < kDestinations; ++i) {
    sends += std::string(i ? "," : "") + "(1,'0612" + std::to_string(100000 + i) + "')";
  }
  ThreadedWorker server(db.name(), 0, dbhost);

  // Received SMS, one line, one at a time.
  {
    UdpPeer peer;
    long i = 0, n = 0;
    const auto start = SteadyClock::now();
    while (seconds_since(start) < seconds) {
      ++i;
      peer.send(server.port(), "RECEIVE:" + std::to_string(i) + ";id:L1;password:p1;srcnum:0610" +
                                   std::to_string(100000 + i) + ";msg:" + kText);
      if (peer.recv(2000)) {
        ++n;
      } else {
        ++out.unanswered;
      }
    }
    out.receive = n / seconds_since(start);
  }

  // The job, until every line got its DONE.
  AnsweringLines answering(server.port(), kLines);
  db.exec(sends);
  const double took = answering.run_job(300);
  out.send = kDestinations / took;
  out.unfinished = std::stol(db.scalar("select count(*) from sends where `over`=0"));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? atof(argv[1]) : 5.0;
  const char* plain = getenv("MYSQL_UNIX_PORT");
  const char* hosts = getenv("GALERA_DBHOST");
  const char* sockets = getenv("GALERA_SOCKETS");
  if (plain == nullptr || hosts == nullptr || sockets == nullptr) {
    fprintf(stderr, "bench_galera: needs MYSQL_UNIX_PORT (scripts/mariadb-local) and GALERA_DBHOST, "
                    "GALERA_SOCKETS (scripts/galera-local env)\n");
    return 2;
  }
  const std::string plain_socket = plain;
  const std::string node1 = word(sockets, 0);
  NoopPhpFolder folder("bench-galera");

  setenv("MYSQL_UNIX_PORT", plain_socket.c_str(), 1);
  const Rates a = measure("localhost", seconds);
  setenv("MYSQL_UNIX_PORT", node1.c_str(), 1);
  const Rates b = measure(hosts, seconds);
  setenv("MYSQL_UNIX_PORT", plain_socket.c_str(), 1);

  for (const Rates* r : {&a, &b}) {
    if (r->unanswered > 0 || r->unfinished > 0) {
      fprintf(stderr, "%s: %ld RECEIVE unanswered, %ld destinations unfinished\n",
              r == &a ? "plain" : "cluster", r->unanswered, r->unfinished);
    }
  }
  printf("received SMS/s: one MariaDB %.0f, three-node Galera cluster %.0f, ratio %.2f\n", a.receive,
         b.receive, b.receive / a.receive);
  printf("send engine SMS/s: one MariaDB %.0f, three-node Galera cluster %.0f, ratio %.2f\n", a.send,
         b.send, b.send / a.send);
  return 0;
}
