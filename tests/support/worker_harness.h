// A worker built in the test process: its own database, a fake clock, the
// real UDP socket on an ephemeral loopback port, and a peer socket to talk to
// it. The test drives the main loop one pass at a time.
//
//   WorkerHarness h("keepalive");
//   h.db.exec("insert into mivo ...");
//   h.start();
//   auto reply = h.roundtrip("req:1;id:L1;pass:p;...");
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/main_loop.h"
#include "core/worker.h"
#include "support/fake_clock.h"
#include "support/test_db.h"
#include "support/udp_peer.h"

namespace zovezeri::testing {

class WorkerHarness {
 public:
  explicit WorkerHarness(const std::string& tag);
  ~WorkerHarness();

  // Runs the worker's start-up (database, lists, socket) and makes the loop.
  void start();
  // One main-loop pass.
  int pass();
  // The port the worker's socket is bound to.
  int port() const { return port_; }

  // Sends `bytes` from `from` (default: the gateway peer), runs one pass and
  // returns the first reply that peer got, if any.
  std::optional<std::string> roundtrip(std::string_view bytes, UdpPeer* from = nullptr,
                                       int timeout_ms = 300);
  // Sends without waiting for a reply, then runs one pass.
  void deliver(std::string_view bytes, UdpPeer* from = nullptr);

  TestDb db;
  FakeClock clock;
  Config cfg;
  std::unique_ptr<Worker> worker;
  std::unique_ptr<MainLoop> loop;
  UdpPeer gateway;

 private:
  int port_ = 0;
};

// Serves whatever reaches the workers (one datagram at a time, no periodic
// pass) until all of them are quiet for 200 ms, or `limit` datagrams were
// served (a loop ends there). Returns the datagrams served.
int pump(const std::vector<WorkerHarness*>& all, int limit = 3000);

}  // namespace zovezeri::testing
