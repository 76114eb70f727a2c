/*
 * Builds a worker in the test process and drives it one step at a time. The constructor points the
 * configuration at the harness's own database. start() runs the worker's start-up, reads back the
 * bound port and builds the main loop. roundtrip() and deliver() send from a peer and then run one
 * pass. start() must come first, since pass, roundtrip, deliver and pump use worker, loop and
 * port_.
 */
#include "support/worker_harness.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zovezeri::testing {

WorkerHarness::WorkerHarness(const std::string& tag) : db(tag) {
  cfg.dbname = db.name();
  cfg.user = TestDb::user();
  cfg.password = TestDb::password();
  cfg.phpport = 0;  // an ephemeral port
}

WorkerHarness::~WorkerHarness() {
  // The socket is closed only when start() created a worker that holds one.
  if (worker && worker->phpsock >= 0) close(worker->phpsock);
}

void WorkerHarness::start() {
  worker = std::make_unique<Worker>(cfg, clock);
  ASSERT_EQ(worker_start(*worker), 0);
  // Port 0 was asked for, so the real number must be read back from the socket.
  port_ = bound_port(worker->phpsock);
  loop = std::make_unique<MainLoop>(*worker);
}

int WorkerHarness::pass() { return loop->pass(); }

std::optional<std::string> WorkerHarness::roundtrip(std::string_view bytes, UdpPeer* from,
                                                    int timeout_ms) {
  UdpPeer& peer = from != nullptr ? *from : gateway;
  peer.send(port_, bytes);
  pass();
  return peer.recv(timeout_ms);
}

void WorkerHarness::deliver(std::string_view bytes, UdpPeer* from) {
  UdpPeer& peer = from != nullptr ? *from : gateway;
  peer.send(port_, bytes);
  pass();
}

int pump(const std::vector<WorkerHarness*>& all, int limit) {
  int n = 0;
  // Four quiet rounds of 50 ms each make the 200 ms of silence; any served datagram resets the
  // count.
  for (int quiet = 0; quiet < 4 && n < limit;) {
    bool any = false;
    for (WorkerHarness* h : all) {
      pollfd p{h->worker->phpsock, POLLIN, 0};
      // A zero timeout only checks readiness, so each waiting datagram is served singly without
      // blocking.
      while (n < limit && poll(&p, 1, 0) == 1) {
        phpsock_callback(*h->worker);
        ++n;
        any = true;
      }
    }
    if (any) {
      quiet = 0;
    } else {
      ++quiet;
      usleep(50 * 1000);
    }
  }
  return n;
}

}  // namespace zovezeri::testing
