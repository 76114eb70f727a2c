// DELIVER: the delivery report of an SMS a line sent.
//   DELIVER:<n>;id:<name>;password:<pw>;sms_no:<sms no>;state:<0 delivered>
// USSN: a USSD text the network pushed to a line.
//   USSN:<n>;id:<name>;password:<pw>;msg:<text to the end of the datagram>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>

#include "core/worker.h"
#include "lines/reply_guard.h"
#include "inbound/handlers.h"
#include "inbound/recent_store.h"
#include "notify/notify.h"
#include "inbound/report_io.h"
#include "store/log.h"
#include "ussd/balance.h"

namespace zovezeri {
namespace {

constexpr size_t kFieldMax = 64;
constexpr size_t kUssdMax = 1500;  // USSD text, bytes

}  // namespace

// Marks the line's newest `sends` row with that SMS number, sent within the
// last 8 hours, as received. Every report is acknowledged, matched or not,
// and a repeat marks the row (and calls the web-hook) again.
void do_deliver(Worker& w, const Datagram& d) {
  int32_t seq = 0, sms_no = 0, state = 1;  // no readable state: not delivered
  std::string id, password;
  FieldScan s(d.text, text_end(d.text, d.len));
  s.lit("DELIVER:") && s.num(&seq) && s.lit(";id:") && s.until(';', kFieldMax, &id) &&
      s.lit(";password:") && s.until(';', kFieldMax, &password) && s.lit(";sms_no:") &&
      s.num(&sms_no) && s.lit(";state:") && s.num(&state);

  ka_line* l = w.registry.find_by_credentials(id, password);
  if (l == nullptr) {
    printf("do_deliver error\n");
  } else if (state == 0) {
    DbResult res = w.db.db_query_store_result(
        "select id from sends where mivoid='%d' and sms_no=%d and "
        "now()<TIMESTAMP(time, '08:00:00') order by id desc limit 1",
        l->id, sms_no);
    if (MYSQL_ROW row = db_fetch_row(res)) {
      const int send_id = col_int(row, 0);
      db_free_result(res);
      // The first report's time is kept (`delivered`, which the web
      // interface does not see); a repeat leaves it.
      store_sends_change(
          w, send_id,
          strprintf("update sends set received='1',delivered=ifnull(delivered,now()) where "
                    "id='%d'",
                    send_id));
      WriteToLog("deliver sms:%d", send_id);
    }
  }

  printf("deliver ok\n");
  send_reply(w, d, strprintf("DELIVER %d OK", seq), "sendto error");
}

// Stores a new USSD text in `USSD` (a repeat of one of the line's recent
// USSN texts, the same number and text, is only acknowledged). A text that could not be stored is not acknowledged,
// so the line sends it again.
void do_ussn(Worker& w, const Datagram& d) {
  int32_t seq = 0;
  std::string id, password;
  std::string_view msg;
  FieldScan s(d.text, text_end(d.text, d.len));
  if (s.lit("USSN:") && s.num(&seq) && s.lit(";id:") && s.until(';', kFieldMax, &id) &&
      s.lit(";password:") && s.until(';', kFieldMax, &password) && s.lit(";msg:")) {
    // The text runs to the datagram's last byte, zero bytes included.
    const char* all = d.text + d.len;
    msg = utf8_cut(std::string_view(s.pos(), all - s.pos()), kUssdMax);
  }
  // The form the balance evaluation takes; the row gets the text as received.
  const std::string escaped = escape_apostrophes(msg);

  ka_line* l = w.registry.find_by_credentials(id, password);
  if (l == nullptr) {
    printf("recvive error\n");
    if (unknown_line_reply_allowed(w, d))
      send_reply(w, d, strprintf("USSN %d ERROR not find this id:%s, or password error", seq,
                                 id.c_str()));
    return;
  }
  printf("recv ussd:%s\n", escaped.c_str());

  // A repeat is the same number with the same text.
  const uint64_t content = ussn_content(msg);
  recent_ring_load(w, *l);
  if (l->recent.ussn.contains(seq, content)) {
    ++w.stats.repeats_dropped[Stats::kRepeatUssn];
    fprintf(stderr, "repeat USSN %d of line %s (same text): answered, not stored\n", seq,
            l->name.c_str());
  } else {
    fprintf(stderr, "a new recv msg\n");
    l->recent.ussn.store(seq, content);
    note_if_not_utf8(l->name, "USSN", seq, msg);
    w.db.db_query("SET NAMES 'utf8mb4'");
    if (w.db.db_query("insert into USSD (TERMID, USSD_RETURN , `INSERTTIME`,report_no,report_line,"
                      "report_hash) \t\t\t\tvalues ('%s','%s', now(),%d,%d,%llu)",
                      w.db.esc(id).c_str(), w.db.esc(msg).c_str(), seq, l->id,
                      static_cast<unsigned long long>(content)) != 0) {
      l->recent.ussn.forget_last();
      l->recent.loaded = false;  // read again at the resend: it may be stored after all
      WriteToLog("ussn not stored, left to the line's resend");
      return;
    }
    if (w.stop_after_store == seq) raise(SIGSTOP);
  }
  // Every authenticated text, new or repeated, goes to the balance
  // evaluation.
  check_return_msg(w, escaped, 0, l->id, l->provider, l->name.c_str(), l->group_id, 0);

  printf("recvive ok\n");
  send_reply(w, d, strprintf("USSN %d OK", seq), "sendto error");
}

}  // namespace zovezeri
