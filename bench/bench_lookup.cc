// The international address-book lookup must not cost the whole address
// book: new SMS per second from "+" senders with 1,000 contacts against the
// same with 200,000 contacts, in one run. Prints both rates and the ratio
// (goal: at least 0.8), for an ordinary sender (+33 and nine digits, every
// other one in the book) and for senders of five characters or fewer (the
// empty suffix, where every contact is a candidate).
//
//   eval "$(scripts/mariadb-local start /tmp/zdb)"; build/normal/bench_lookup [seconds]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/bench_util.h"
#include "support/test_db.h"
#include "support/udp_peer.h"

using namespace zovezeri;
using namespace zovezeri::testing;

namespace {

void fill_book(TestDb& db, int contacts) {
  db.exec("insert into mivo (id,name,password,provider) values (1,'L1','p1',1)");
  db.exec("insert into prov (id,prov,inter) values (1,'P1','+33'),(2,'P2','+49')");
  constexpr int kBatch = 5000;
  for (int first = 0; first < contacts; first += kBatch) {
    std::string sql = "insert into receiver (tel,tel1,tel2,provider,provider1,provider2,name) values ";
    for (int c = first; c < std::min(contacts, first + kBatch); ++c) {
      const std::string n = std::to_string(600000000 + 2 * c);
      sql += std::string(c > first ? "," : "") + "('" + n + "','7" + n.substr(1) + "','8" +
             n.substr(1) + "',1,1,2,'Contact " + n + "')";
    }
    db.exec(sql);
  }
}

// Sequential RECEIVE round trips for `seconds`; `sender` gives the number.
template <typename Sender>
double rate(int port, double seconds, long* next, Sender sender) {
  UdpPeer peer;
  long n = 0;
  const auto start = SteadyClock::now();
  while (seconds_since(start) < seconds) {
    const long i = (*next)++;
    peer.send(port, "RECEIVE:" + std::to_string(i) + ";id:L1;password:p1;srcnum:" + sender(i) +
                        ";msg:balance 12.50");
    if (peer.recv(5000)) ++n;
  }
  return n / seconds_since(start);
}

struct Figures {
  double ordinary = 0, short_sender = 0;
};

Figures measure(int contacts, double seconds) {
  TestDb db("bench_lookup");
  fill_book(db, contacts);
  ThreadedWorker server(db.name());
  long next = 1;
  // Half the senders are contacts (their first numbers), half nobody.
  auto ordinary = [&](long i) {
    return "+33" + std::to_string(600000000 + (i % 2 == 0 ? 2 * (i / 2 % contacts) : 1 + 2 * i));
  };
  auto short_sender = [](long i) { return "+33" + std::to_string(10 + i % 90); };
  rate(server.port(), 0.3, &next, ordinary);
  Figures f;
  for (int round = 0; round < 2; ++round) {
    f.ordinary = std::max(f.ordinary, rate(server.port(), seconds, &next, ordinary));
    f.short_sender = std::max(f.short_sender, rate(server.port(), seconds, &next, short_sender));
  }
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? atof(argv[1]) : 3.0;
  NoopPhpFolder folder("bench-lookup");
  const Figures small = measure(1000, seconds);
  const Figures large = measure(200000, seconds);
  printf("RECEIVE from +33 and nine digits, SMS/s: 1,000 contacts %.0f, 200,000 contacts %.0f, "
         "ratio %.2f (goal 0.80)\n",
         small.ordinary, large.ordinary, large.ordinary / small.ordinary);
  printf("RECEIVE from +33 and two digits (every contact a candidate), SMS/s: 1,000 contacts %.0f, "
         "200,000 contacts %.0f, ratio %.2f (goal 0.80)\n",
         small.short_sender, large.short_sender, large.short_sender / small.short_sender);
  return 0;
}
