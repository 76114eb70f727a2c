// The guard in front of the web interface's commands: a command from a
// sender that may not give it is dropped without a reply, and the log names
// each such address at most once a minute.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <unordered_map>

#include "base/datagram.h"

namespace zovezeri {

struct Worker;

// When each refused address was last named in the log. Bounded: past
// kMaxEntries addresses named within the last minute, a further address is
// refused without a log line.
class WebRefusals {
 public:
  static constexpr size_t kMaxEntries = 4096;
  static constexpr int32_t kLogInterval = 60;
  // Whether a refusal from `addr` at `now` gets a log line; notes it if so.
  bool should_log(in_addr_t addr, int32_t now);

 private:
  std::unordered_map<in_addr_t, int32_t> last_logged_;
};

// True when the web command `keyword` in `d` must be refused (and logs the
// refusal, throttled); false when its sender may give it.
bool web_command_refused(Worker& w, const Datagram& d, const char* keyword);

}  // namespace zovezeri
