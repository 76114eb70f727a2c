// What a worker that does not serve yet tells about itself.
//
// The service manager (a notify service: $NOTIFY_SOCKET) hears READY=1 only
// once the worker serves, its UDP port bound and its database connected;
// until then STATUS= says what it waits for. The operator's tool hears the
// same on this machine: while it waits for its database, the worker answers
// a datagram on the abstract Unix socket "zovezeri-status-<port>" with that
// text (the gateways' port is left alone: their datagrams wait there).
#pragma once

#include <optional>
#include <string>

namespace zovezeri {

// Sends `state` ("READY=1\nSTATUS=...") to $NOTIFY_SOCKET; nothing
// without it.
void service_notify(const std::string& state);
// STATUS=<text>.
void service_status(const std::string& text);
// READY=1 with STATUS=<text>.
void service_ready(const std::string& text);

// The worker's side of the status socket.
class StatusSocket {
 public:
  StatusSocket() = default;
  ~StatusSocket() { close(); }
  StatusSocket(const StatusSocket&) = delete;
  StatusSocket& operator=(const StatusSocket&) = delete;

  // Binds the socket of UDP port `port`; false when another process holds it.
  bool open(int port);
  // Answers every datagram that comes within `ms` milliseconds with `text`.
  void serve(int ms, const std::string& text);
  void close();

 private:
  int fd_ = -1;
};

// The tool's side: the text of the worker of UDP port `port` on this
// machine, when one is waiting and answers within `ms` milliseconds.
std::optional<std::string> ask_status(int port, int ms);

}  // namespace zovezeri
