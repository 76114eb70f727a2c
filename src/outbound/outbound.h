// Where the outbound subsystems meet the rest of the worker: the registry's
// line events, and the routing of dialogue replies by their number.
#pragma once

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

}  // namespace zovezeri
