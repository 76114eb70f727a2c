// Web relays: the web interface runs a send dialogue with a gateway through
// the server. A "START <job> <host> <port>" registers a relay for the job
// number; from then on every datagram carrying that number is passed on
// unchanged, and only between the relay's two ends: from the gateway (its
// address and port) to the web interface, from the web interface's address
// to the gateway. A datagram from anyone else is dropped and counted as a
// refused reply. A relayed datagram beginning with "DONE" ends the relay,
// and so do 1200 s without traffic.
//
// A relay never loops: a "START" whose gateway (or whose sender) is the
// server's own port on an address of this machine registers nothing, a
// datagram is never passed back to the address it came from, a relay whose
// two ends are one address is not kept alive by its traffic, and a relay
// passes at most kRelayDatagramsPerSecond datagrams a second (a ring of
// relays through several servers dies out; the rest is counted).
//
// Lifetime: the list `phphead` (newest first) owns its records; a record is
// released by del_phplist. At most kMaxRelays exist at once.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

namespace zovezeri {

struct Worker;

inline constexpr size_t kMaxRelays = 1000;
inline constexpr int32_t kRelayIdleSeconds = 1200;
// Datagrams one relay passes on in one second at most; a send dialogue
// needs a few.
inline constexpr uint32_t kRelayDatagramsPerSecond = 40;

struct phplist {
  sockaddr_in client{};  // where the "START" came from: the web interface
  sockaddr_in target{};  // the gateway named in the command
  int job_id = 0;
  int32_t last_time = 0;  // last relayed datagram, or creation
  int32_t window_start = 0;   // the second being counted
  uint32_t window_count = 0;  // datagrams passed on in it
  bool drop_logged = false;   // the log said once that it drops
  phplist* next = nullptr;
};

class Relays {
 public:
  Relays() = default;
  ~Relays();
  Relays(const Relays&) = delete;
  Relays& operator=(const Relays&) = delete;

  phplist* phphead = nullptr;

  // Registers a relay (nothing changes when the job number has one).
  // 0, or -1 when the host does not convert, either end is the server's own
  // socket, or the list is full.
  int start_phplist(Worker& w, const sockaddr_in& from, int job_id, const char* host,
                    uint16_t port);
  // Relays one datagram of `len` bytes. 0 when a relay has that job number
  // (the datagram is passed on when it comes from one of the relay's ends,
  // within the relay's rate, and not back to `from`), -1 when none has.
  int do_phplist(Worker& w, const sockaddr_in& from, int job_id, const char* data, size_t len);
  // Unlinks and releases a relay; returns the one that followed it.
  phplist* del_phplist(phplist* relay);
  // Drops every relay idle for more than 1200 s.
  void phplist_timeout(int32_t now);

  phplist* find(int job_id) const;
  size_t size() const { return count_; }

 private:
  size_t count_ = 0;
};

}  // namespace zovezeri
