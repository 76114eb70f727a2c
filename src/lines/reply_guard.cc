#include "lines/reply_guard.h"

#include "base/net.h"
#include "core/worker.h"
#include "store/log.h"

namespace zovezeri {

bool reply_from_line(Worker& w, const Datagram& d, const sockaddr_in& line_addr, const char* what) {
  if (d.fromlen == 0) return true;
  // A line that never registered has no address any reply could match.
  if (line_addr.sin_addr.s_addr != 0 && d.from.sin_addr.s_addr == line_addr.sin_addr.s_addr)
    return true;
  ++w.stats.replies_refused;
  if (w.reply_refusals.should_log(d.from.sin_addr.s_addr, w.clock.now()))
    WriteToLog("%s reply from %s refused (not the line's address)", what, dotted(d.from).c_str());
  return false;
}

}  // namespace zovezeri
