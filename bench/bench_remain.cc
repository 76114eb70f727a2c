// Round trips per second of a reply-only datagram ("REMAIN:...") through the
// running server, against a bare UDP echo on the same machine in the same
// run. Prints both rates and their ratio.
//
//   eval "$(scripts/mariadb-local start /tmp/zdb)"; build/normal/bench_remain [seconds]
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "support/server_process.h"
#include "support/test_db.h"
#include "support/udp_peer.h"

using namespace zovezeri::testing;
using Clock = std::chrono::steady_clock;

namespace {

// Sequential round trips to `port` for `seconds`; returns trips per second.
double round_trips(int port, const std::string& datagram, double seconds) {
  UdpPeer peer;
  long trips = 0, lost = 0;
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) {
    peer.send(port, datagram);
    if (peer.recv(1000)) {
      ++trips;
    } else {
      ++lost;
    }
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  if (lost > 0) fprintf(stderr, "  %ld datagrams unanswered\n", lost);
  return trips / elapsed;
}

// A bare UDP echo: what the socket and the loopback cost without the server.
class Echo {
 public:
  Echo() {
    fd_ = loopback_udp_socket(&port_);
    timeval tv{0, 100000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    thread_ = std::thread([this] {
      char buf[3501];
      while (!stop_) {
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        ssize_t n = recvfrom(fd_, buf, sizeof buf - 1, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n > 0) sendto(fd_, "REMAIN 1 OK", 11, 0, reinterpret_cast<sockaddr*>(&from), fl);
      }
    });
  }
  ~Echo() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_;
  int port_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? atof(argv[1]) : 3.0;
  const std::string datagram = "REMAIN:1;id:L1;password:p;remain:120";
  TestDb db("bench_remain");
  ServerProcess server(db.name());
  server.start();
  if (!server.wait_serving(15000)) {
    fprintf(stderr, "server did not answer:\n%s\n", server.stderr_text().c_str());
    return 1;
  }
  double echo_rate;
  {
    Echo echo;
    round_trips(echo.port(), datagram, 0.3);  // warm-up
    echo_rate = round_trips(echo.port(), datagram, seconds);
  }
  round_trips(server.port(), datagram, 0.3);
  const double server_rate = round_trips(server.port(), datagram, seconds);
  printf("REMAIN round trips/s: server %.0f, bare UDP echo %.0f, ratio %.2f\n", server_rate,
         echo_rate, server_rate / echo_rate);
  return 0;
}
