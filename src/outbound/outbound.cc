/*
 * Passes the registry's line events on to the send engine and the web relays, and routes a reply
 * no job line took by its number. A result whose database write is refused is queued in
 * `w.pending_results` and rewritten in order by retry_send_results; its log line is written only
 * once it is stored.
 */
#include "outbound/outbound.h"

#include "core/worker.h"
#include "lines/reply_guard.h"
#include "notify/notify.h"
#include "store/log.h"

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
  // A relay with this job number gets the datagram first; the send line with the same send id is
  // still checked after it.
  if (w.relays.find(id) != nullptr) w.relays.do_phplist(w, d.from, id, d.text, d.len);
  if (send_line* l = w.send_engine.find_by_send_id(id)) {
    // Only the line answers for itself.
    if (l->entry == nullptr || !reply_from_line(w, d, l->entry->addr, "send engine")) return;
    w.send_engine.send_sms_recv(w, l, d.text, d.len);
  }
}

bool store_send_result(Worker& w, int sends_id, std::string sql, std::string stored_log) {
  if (store_sends_change(w, sends_id, sql)) {
    if (!stored_log.empty()) WriteToLog("%s", stored_log.c_str());
    return true;
  }
  WriteToLog("result of destination %d not stored (the database refused it): written again "
             "until it is",
             sends_id);
  w.pending_results.push_back(PendingResult{sends_id, std::move(sql), std::move(stored_log)});
  return false;
}

bool result_pending(const Worker& w, int sends_id) {
  for (const PendingResult& r : w.pending_results) {
    if (r.sends_id == sends_id) return true;
  }
  return false;
}

void retry_send_results(Worker& w, int32_t now) {
  if (w.pending_results.empty()) return;
  // Rounds are kResultRetrySeconds apart: last round at 100, now 101 skips, 102 runs. A clock that
  // went back (now 90) runs at once.
  if (now - w.last_result_retry < kResultRetrySeconds && now >= w.last_result_retry) return;
  w.last_result_retry = now;
  // In order; the first refusal ends the round (the database is still away).
  while (!w.pending_results.empty()) {
    PendingResult& r = w.pending_results.front();
    // A refused result stays at the front, so the ones behind it keep their order.
    if (!store_sends_change(w, r.sends_id, r.sql)) return;
    WriteToLog("result of destination %d stored after all", r.sends_id);
    if (!r.stored_log.empty()) WriteToLog("%s", r.stored_log.c_str());
    ++w.stats.results_rewritten;
    w.pending_results.pop_front();
  }
}

}  // namespace zovezeri
