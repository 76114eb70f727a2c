// Where the outbound subsystems meet the rest of the worker: the registry's
// line events, and the routing of dialogue replies by their number.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

#include "base/datagram.h"
#include "lines/registry.h"

namespace zovezeri {

struct Worker;

// The registry's events, passed on to the send engine and the web relays.
class OutboundLineEvents : public LineEvents {
 public:
  void send_line_add(Worker& w, ka_line* entry) override;
  void send_line_delete(Worker& w, int32_t line_id) override;
  void line_from_logout_to_login(Worker& w, int32_t line_id) override;
  void registry_loaded(Worker& w) override;
  void silence_pass(Worker& w, int32_t now) override;
};

// A reply that no job line took, carrying the number `id`: to the relay of
// that job number (routing goes on), then to the send line with that send id.
void route_reply(Worker& w, const Datagram& d, int id);

// A destination's result (sent or failed) whose write the database refused:
// it is written again until it is stored, and only then logged and
// announced. Meanwhile the destination is in no line's hands, so it is
// neither sent again nor waited for.
struct PendingResult {
  int sends_id = 0;
  std::string sql;
  std::string stored_log;  // written to the log once stored ("" for none)
};

// Runs the statement that stores a destination's result. Stored: writes
// `stored_log` (when given), announces the row to the JSON script, true.
// Refused: keeps it in `w.pending_results`, says so in the log, false.
bool store_send_result(Worker& w, int sends_id, std::string sql, std::string stored_log);
// Whether the result of `sends_id` waits to be written again.
bool result_pending(const Worker& w, int sends_id);
// Writes the kept results again, at most every kResultRetrySeconds.
void retry_send_results(Worker& w, int32_t now);
inline constexpr int32_t kResultRetrySeconds = 2;

}  // namespace zovezeri
