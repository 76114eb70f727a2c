#include "core/web_guard.h"

#include "base/net.h"
#include "base/webhosts.h"
#include "core/worker.h"
#include "store/log.h"

namespace zovezeri {

bool WebRefusals::should_log(in_addr_t addr, int32_t now) {
  auto it = last_logged_.find(addr);
  if (it != last_logged_.end()) {
    if (now - it->second < kLogInterval && now >= it->second) return false;
    it->second = now;
    return true;
  }
  if (last_logged_.size() >= kMaxEntries) {
    std::erase_if(last_logged_, [now](const auto& e) { return now - e.second >= kLogInterval; });
    if (last_logged_.size() >= kMaxEntries) return false;
  }
  last_logged_.emplace(addr, now);
  return true;
}

bool web_command_refused(Worker& w, const Datagram& d, const char* keyword) {
  // A datagram without a sender address was made inside this process; every
  // one read from the socket carries its sender's address.
  if (d.fromlen == 0) return false;
  if (web_sender_allowed(d.from.sin_addr.s_addr, w.cfg.webhosts)) return false;
  ++w.stats.web_refused;
  if (w.web_refusals.should_log(d.from.sin_addr.s_addr, w.clock.now()))
    WriteToLog("web command %s from %s refused (not loopback, not in $webhosts)", keyword,
               dotted(d.from).c_str());
  return true;
}

}  // namespace zovezeri
