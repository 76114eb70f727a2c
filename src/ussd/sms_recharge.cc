/*
 * Tracks each recharge SMS from the moment it is queued as a message row until its card is marked
 * used or free again. add_recharge_sms inserts the row and keeps an in-memory record keyed by
 * card, and recharge_sms_start marks records as handed to a line. sms_recharge_return_check
 * settles the card from the send result, while auto_recharge_sms_timeout_check frees the cards of
 * recharges that never reached a result. Both ending paths remove the record, so pending_for_line
 * sees only unsettled recharges.
 */
#include "ussd/sms_recharge.h"

#include <string>
#include <string_view>

#include "core/worker.h"
#include "lines/background_cmd.h"
#include "store/log.h"
#include "ussd/plan_schedule.h"
#include "ussd/ussd_text.h"

namespace zovezeri {
namespace {
constexpr const char* kModule = "auto_ussd";

// A decimal card id, held at the 32-bit limits; 0 when there is none.
int32_t card_number(const char* s) {
  // Leading blanks and one sign are skipped, then digits are read up to the first non-digit. v
  // stops growing once it passes INT32_MAX, so it fits in 64 bits. Example: "-5000000000" reads
  // 5000000000, is negated and clamps to INT32_MIN; "abc" gives 0.
  if (s == nullptr) return 0;
  std::string_view t = s;
  while (!t.empty() && (t[0] == ' ' || t[0] == '\t')) t.remove_prefix(1);
  bool neg = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    neg = t[0] == '-';
    t.remove_prefix(1);
  }
  int64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') break;
    if (v <= INT32_MAX) v = v * 10 + (c - '0');
  }
  if (neg) v = -v;
  return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : static_cast<int32_t>(v);
}

}  // namespace

int SmsRecharges::add_recharge_sms(Worker& w, const char* text, const char* number,
                                   int32_t line_id, int32_t provider, int32_t card_id,
                                   const char* card, int reset_remain) {
  if (text == nullptr || text[0] == '\0' || number == nullptr || number[0] == '\0' ||
      line_id == 0) {
    return -1;
  }
  if (auto_recharge_sms_head.size() >= kMaxRechargeSms) {
    WriteToLog("SMS recharge of line %d refused: %zu recharges pending", line_id,
               auto_recharge_sms_head.size());
    return -1;
  }
  // Each text is cut at a UTF-8 character boundary to its column's size before it is escaped.
  const std::string t = w.db.esc(utf8_prefix(text, 65535));
  const std::string n = w.db.esc(utf8_prefix(number, 16777215));
  const std::string c = w.db.esc(utf8_prefix(card != nullptr ? card : "", 255));
  const int32_t now = w.clock.now();
  // The row is due at once because its crontime is now. On a failed insert no record is kept, and
  // the caller still holds the card.
  if (w.db.db_query(
          "insert into message (type,msg,crontime,tel,mivoid,prov,card_id,card) VALUES (%d, "
          "'%s',%ld,'%s','%d','%d','%d','%s')",
          4, t.c_str(), static_cast<long>(now), n.c_str(), line_id, provider, card_id,
          c.c_str()) != 0) {
    return -1;
  }
  w.job_queued = true;  // the scheduler sends it within this pass
  recharge_sms r;
  r.card_id = card_id;
  r.line_id = line_id;
  r.reset_remain = reset_remain;
  // The record is tied to the row just inserted. Setting checked_at to now puts its first queue
  // check kRechargeSmsQueueCheckSeconds later.
  r.message_id = w.db.last_insert_id();
  r.checked_at = now;
  auto_recharge_sms_head.push_front(r);
  return 0;
}

bool SmsRecharges::pending_for_line(int32_t line_id) const {
  for (const recharge_sms& r : auto_recharge_sms_head) {
    if (r.line_id == line_id) return true;
  }
  return false;
}

void SmsRecharges::recharge_sms_start(Worker& w, const char* card_id) {
  const int32_t id = card_number(card_id);
  const int32_t now = w.clock.now();
  for (recharge_sms& r : auto_recharge_sms_head) {
    // Every record holding this card id is marked, not only the first.
    if (r.card_id == id) r.started_at = now;
  }
}

void SmsRecharges::sms_recharge_return_check(Worker& w, int message_id, int sent) {
  MessageCard& m = last_message_;
  // The database is read only for a message other than the cached one. A failed query leaves the
  // cache as it was, so the message is asked about again. A message with no matching row is cached
  // with card_id 0 and then ignored without further queries.
  if (!m.known || m.message_id != message_id) {
    DbResult res = w.db.db_query_store_result(
        "select card_id,mivoid,prov from message where id='%d' and card_id!=''", message_id);
    if (!res) return;  // not read: asked again next time
    MYSQL_ROW row = db_fetch_row(res);
    m = MessageCard{message_id, true, row != nullptr ? col_int(row, 0) : 0,
                    row != nullptr ? col_int(row, 1) : 0, row != nullptr ? col_int(row, 2) : 0};
  }
  if (m.card_id == 0) return;
  const int32_t card_id = m.card_id;
  const int32_t line_id = m.line_id;
  // On success the card is marked used and a balance query is queued for the line. The first
  // record of the card then decides whether the line's remaining time is reset. Any other value of
  // sent frees the card.
  if (sent == 1) {
    DLOG(kModule, "SMS recharge ok, card_id:%d", card_id);
    w.db.db_query("update recharge_card set used='%d' where id=%d", 1, card_id);
    add_bal_cmd(w, m.provider, line_id);
    for (const recharge_sms& r : auto_recharge_sms_head) {
      if (r.card_id != card_id) continue;
      DLOG(kModule, "recharge ok, check reset_remain_time:%d", r.reset_remain);
      if (r.reset_remain != 0) background_cmd_calloc(w, line_id, "reset_remain_time", nullptr, 0);
      break;
    }
  } else {
    w.db.db_query("update recharge_card set used='%d' where id=%d", 0, card_id);
  }
  // The record is removed in both cases, so pending_for_line stops reporting the line.
  del_recharge_sms(card_id);
}

void SmsRecharges::auto_recharge_sms_timeout_check(Worker& w, int32_t now) {
  for (auto it = auto_recharge_sms_head.begin(); it != auto_recharge_sms_head.end();) {
    // The next iterator is taken first because erase invalidates it.
    auto next = std::next(it);
    bool ended = false;
    if (it->started_at != 0) {
      // Example: a recharge started at 1000 ends once now is 1121 or later. The `over`=0 condition
      // leaves alone a row that was already closed.
      if (int64_t{it->started_at} + kRechargeSmsSeconds < now) {
        // Still queued (no line took it): it must not go out after its card
        // is free again.
        w.db.db_query("update message set `over`=2 where id=%d and `over`=0", it->message_id);
        ended = true;
      }
    } else if (int64_t{it->checked_at} + kRechargeSmsQueueCheckSeconds < now) {
      // Not handed to a line yet: it still may be while its row waits
      // (`over`=0); a row closed or deleted before that is never sent.
      it->checked_at = now;
      DbResult res =
          w.db.db_query_store_result("select `over` from message where id=%d", it->message_id);
      MYSQL_ROW row = res ? db_fetch_row(res) : nullptr;
      // A failed query ends nothing, and a message_id of 0 never ends here. A missing row or any
      // non-zero `over` counts as ended.
      ended = res && it->message_id != 0 && (row == nullptr || col_int(row, 0) != 0);
      if (ended) {
        WriteToLog("SMS recharge of line %d: message %d ended without being sent, card %d freed",
                   it->line_id, it->message_id, it->card_id);
      }
    }
    if (ended) {
      w.db.db_query("update recharge_card set used='%d' where id=%d", 0, it->card_id);
      auto_recharge_sms_head.erase(it);
    }
    it = next;
  }
}

void SmsRecharges::del_recharge_sms(int32_t card_id) {
  // Only the first matching record is removed; any other record of the same card stays.
  for (auto it = auto_recharge_sms_head.begin(); it != auto_recharge_sms_head.end(); ++it) {
    if (it->card_id == card_id) {
      auto_recharge_sms_head.erase(it);
      return;
    }
  }
}

}  // namespace zovezeri
