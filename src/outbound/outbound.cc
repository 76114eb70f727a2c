#include "outbound/outbound.h"

#include "core/worker.h"
#include "lines/reply_guard.h"

namespace zovezeri {

void OutboundLineEvents::send_line_add(Worker& w, ka_line* entry) {
  w.send_engine.send_line_add(entry->id, entry);
}

void OutboundLineEvents::send_line_delete(Worker& w, int32_t line_id) {
  if (send_line* l = w.send_engine.find_line(line_id)) w.send_engine.send_line_delete(w, l);
}

void OutboundLineEvents::line_from_logout_to_login(Worker& w, int32_t line_id) {
  w.send_engine.line_from_logout_to_login(w, line_id);
}

void OutboundLineEvents::registry_loaded(Worker& w) { w.send_engine.registry_loaded(w); }

void OutboundLineEvents::silence_pass(Worker& w, int32_t now) { w.relays.phplist_timeout(now); }

void route_reply(Worker& w, const Datagram& d, int id) {
  if (w.relays.find(id) != nullptr) w.relays.do_phplist(w, d.from, id, d.text, d.len);
  if (send_line* l = w.send_engine.find_by_send_id(id)) {
    // Only the line answers for itself.
    if (l->entry == nullptr || !reply_from_line(w, d, l->entry->addr, "send engine")) return;
    w.send_engine.send_sms_recv(w, l, d.text, d.len);
  }
}

}  // namespace zovezeri
