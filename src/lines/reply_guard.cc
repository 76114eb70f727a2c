/*
 * Decides whether a datagram may count as a line's reply, and limits per sender address and per
 * second the answers about unknown lines, keeping one counter slot per address in a bounded map.
 */
#include "lines/reply_guard.h"

#include "base/net.h"
#include "core/worker.h"
#include "store/log.h"

namespace zovezeri {

bool reply_from_line(Worker& w, const Datagram& d, const sockaddr_in& line_addr, const char* what) {
  // A fromlen of 0 marks a datagram made inside the process, which has no sender to compare.
  if (d.fromlen == 0) return true;
  // A line that never registered has no address any reply could match.
  if (line_addr.sin_addr.s_addr != 0 && d.from.sin_addr.s_addr == line_addr.sin_addr.s_addr)
    return true;
  // Every refusal is counted, but should_log throttles the log per address.
  ++w.stats.replies_refused;
  if (w.reply_refusals.should_log(d.from.sin_addr.s_addr, w.clock.now()))
    WriteToLog("%s reply from %s refused (not the line's address)", what, dotted(d.from).c_str());
  return false;
}

bool UnknownLineReplies::allow(in_addr_t addr, int32_t now) {
  auto it = slots_.find(addr);
  if (it == slots_.end()) {
    if (slots_.size() >= kMaxEntries) {
      // When the map is full, slots not used in this second are dropped; if all 4096 addresses
      // were answered this second, the new one gets nothing.
      std::erase_if(slots_, [now](const auto& e) { return e.second.second != now; });
      if (slots_.size() >= kMaxEntries) return false;
    }
    it = slots_.emplace(addr, Slot{now, 0}).first;
  }
  Slot& s = it->second;
  // A new second resets the count: with kPerSecond 4, a fifth answer within one second is refused
  // and the next second's first is allowed.
  if (s.second != now) {
    s.second = now;
    s.count = 0;
  }
  if (s.count >= kPerSecond) return false;
  ++s.count;
  return true;
}

bool unknown_line_reply_allowed(Worker& w, const Datagram& d) {
  if (d.fromlen == 0) return true;
  return w.unknown_line_replies.allow(d.from.sin_addr.s_addr, w.clock.now());
}

}  // namespace zovezeri
