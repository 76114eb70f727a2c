// fleet_sim as a subprocess against a ServerProcess: the lines it plays, the
// tags of every SMS it saw acknowledged, and its closing summary.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/server_process.h"

namespace zovezeri::testing {

class FleetProcess {
 public:
  // Starts `fleet_sim` with the server's port and settings file, then `args`.
  // A second fleet on the same server needs a `name` of its own (its files).
  FleetProcess(const ServerProcess& server, std::vector<std::string> args,
               const std::string& name = "");
  ~FleetProcess();
  FleetProcess(const FleetProcess&) = delete;
  FleetProcess& operator=(const FleetProcess&) = delete;

  // Waits for the simulator to end by itself (true when it ended well);
  // false after `limit`.
  bool wait(std::chrono::seconds limit);
  // Ends it as Ctrl-C does (it prints its summary), and waits for it.
  void stop();
  // Sends it a signal (SIGUSR1 moves its lines to the server of --move-port).
  void signal(int sig);
  // The tags of every acknowledged SMS.
  std::vector<std::string> acked() const;
  // The destination id of every SMS its lines sent (a SEND repeated within
  // one dialogue counts once), in order.
  std::vector<long> sent() const;
  // What it printed (its summary once it ended).
  std::string summary() const;
  // A figure of the summary: the number after the first `label` ("answered "
  // gives the keepalives answered, " acked " the SMS acknowledged).
  long figure(const std::string& label) const;

  // The simulator's UDP sockets as the kernel lists them: the address and
  // port each is bound to, and the bytes waiting in it to be read.
  struct UdpSocket {
    std::string address;
    int port = 0;
    long queued = 0;
  };
  std::vector<UdpSocket> udp_sockets() const;

 private:
  std::string acked_, sent_, out_;
  pid_t pid_ = -1;
};

}  // namespace zovezeri::testing
