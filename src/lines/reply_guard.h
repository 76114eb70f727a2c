// The guard in front of every reply in a dialogue with a line (send
// dialogues, USSD and own-number replies, acknowledgements of background
// commands): a reply counts only when it comes from the IPv4 address the
// line last registered from; the port may differ, and the lines of one
// gateway share its address. Anything else changes nothing and gets no
// reply; it is counted, and the log names each such address at most once a
// minute.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <unordered_map>

#include "base/datagram.h"

namespace zovezeri {

struct Worker;

// True when `d` may answer for the line registered at `line_addr`;
// otherwise counts and logs the refusal (`what` names the dialogue) and
// returns false. A datagram made inside the process (no sender) passes.
bool reply_from_line(Worker& w, const Datagram& d, const sockaddr_in& line_addr, const char* what);

// The answers to datagrams that name no known line (a wrong name or
// password: "ERROR not find this id", a keepalive's 404): at most
// kPerSecond a second to one address, so a forged sender address makes the
// server no reflector. Bounded: past kMaxEntries addresses answered within
// the current second, a further address gets no answer.
class UnknownLineReplies {
 public:
  static constexpr uint32_t kPerSecond = 4;
  static constexpr size_t kMaxEntries = 4096;
  // Whether `addr` may get one more answer at `now`; counts it if so.
  bool allow(in_addr_t addr, int32_t now);

 private:
  struct Slot {
    int32_t second = 0;
    uint32_t count = 0;
  };
  std::unordered_map<in_addr_t, Slot> slots_;
};

// Whether the sender of `d` may get an answer about an unknown line now
// (a datagram made inside the process always may).
bool unknown_line_reply_allowed(Worker& w, const Datagram& d);

}  // namespace zovezeri
