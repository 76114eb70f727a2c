// RECEIVE: an SMS that a line received.
//
//   RECEIVE:<n>;id:<name>;password:<pw>;srcnum:<sender>;[smscnum:<centre>;]
//   [senttime:<time>;]msg:<text to the end of the datagram>
//
// The line is authenticated, a repeat of one of its recent reports (the
// same number, sender and text) is only acknowledged, the sender is matched against the address book, the SMS is
// stored in `receive`, announced to the web-hook, forwarded as the line is
// configured, and acknowledged with "RECEIVE <n> OK". An SMS that could not
// be stored is not acknowledged, so the line sends it again.
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/net.h"
#include "core/worker.h"
#include "lines/reply_guard.h"
#include "inbound/recent_store.h"
#include "inbound/handlers.h"
#include "notify/notify.h"
#include "inbound/report_io.h"
#include "notify/scripts.h"
#include "store/log.h"
#include "ussd/balance.h"

namespace zovezeri {
namespace {

constexpr size_t kFieldMax = 64;        // name, password, numbers, sent time as read
constexpr size_t kSentTimeBytes = 30;   // the sent time keeps 29 characters
constexpr size_t kMsgMax = 3000;        // message text, bytes
constexpr size_t kPrefixEntries = 10;   // international prefixes, one per `prov` row
constexpr size_t kRowsExamined = 10;    // address-book rows tried per international sender
constexpr size_t kContactNameChars = 64;
constexpr const char* kNoSentTime = "0000-00-00 00:00:00";

struct ReceiveReport {
  int32_t seq = 0;
  std::string id, password, srcnum, smscnum, senttime;
  std::string_view msg;  // points into the datagram
};

// What the address book says about the sender; all zero/empty for nobody.
struct ContactMatch {
  int provid = 0;
  int srcid = 0;
  std::string srcname;
  int8_t srclevel = 0;  // 0: tel, 1: tel1, 2: tel2
};

// The value of "label:value" in [p, semi), cut at kFieldMax; empty when the
// label is not there.
std::string labelled(const char* p, const char* semi, std::string_view label) {
  FieldScan s(p, semi);
  std::string value;
  if (s.lit(label)) s.until(';', kFieldMax, &value);
  return value;
}

// Reads the fields by position: each of the first four ends at its ';', the
// optional centre number and sent time are known by their labels, and the
// text runs from "msg:" to the datagram's last byte (zero bytes included).
// False when a field has no ';' after it: such a datagram gets no reply.
bool parse_receive(const Datagram& d, ReceiveReport* r) {
  const char* end = text_end(d.text, d.len);
  const char* p = d.text;
  auto next_semicolon = [&]() { return static_cast<const char*>(memchr(p, ';', end - p)); };

  const char* semi = next_semicolon();
  if (semi == nullptr) return false;
  FieldScan head(p, semi);
  if (head.lit("RECEIVE:")) head.num(&r->seq);
  p = semi + 1;

  const std::pair<std::string_view, std::string*> required[] = {
      {"id:", &r->id}, {"password:", &r->password}, {"srcnum:", &r->srcnum}};
  for (const auto& [label, out] : required) {
    if ((semi = next_semicolon()) == nullptr) return false;
    *out = labelled(p, semi, label);
    p = semi + 1;
  }

  const std::pair<std::string_view, std::string*> optional[] = {{"smscnum", &r->smscnum},
                                                                {"senttime", &r->senttime}};
  for (const auto& [key, out] : optional) {
    if (static_cast<size_t>(end - p) < key.size() || memcmp(p, key.data(), key.size()) != 0) {
      continue;
    }
    if ((semi = next_semicolon()) == nullptr) return false;
    *out = labelled(p, semi, std::string(key) + ":");
    p = semi + 1;
  }

  const char* all = d.text + d.len;
  if (all - p >= 4 && memcmp(p, "msg:", 4) == 0) {
    r->msg = utf8_cut(std::string_view(p + 4, all - (p + 4)), kMsgMax);
  }
  return true;
}

// The gateway's separators in YYYY-MM-DD?hh?mm?ss become " ", ":" and ":";
// a longer value is cut at 29 characters.
std::string normalise_sent_time(const std::string& value) {
  char field[kSentTimeBytes] = {};
  memcpy(field, value.data(), std::min(value.size(), kSentTimeBytes - 1));
  field[10] = ' ';
  field[13] = ':';
  field[16] = ':';
  std::string text(field, strnlen(field, sizeof field));
  return text.empty() ? kNoSentTime : text;
}

// A contact name kept within its column: at most 64 characters, cut only
// between characters.
std::string contact_name(const char* name) {
  size_t chars = 0, i = 0;
  for (; name[i] != '\0'; ++i) {
    if ((static_cast<unsigned char>(name[i]) & 0xC0) == 0x80) continue;
    if (chars++ == kContactNameChars) break;
  }
  return std::string(name, i);
}

ContactMatch contact_from_row(MYSQL_ROW row) {
  ContactMatch c;
  c.provid = col_int(row, 0);
  c.srcid = col_int(row, 2);
  c.srcname = contact_name(col(row, 3));
  c.srclevel = static_cast<int8_t>(col_int(row, 4));
  return c;
}

// A LIKE pattern's wildcards and escape character taken literally.
std::string like_literal(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// `s` with its characters (not its bytes) in reverse order, as REVERSE()
// gives it.
std::string reverse_chars(std::string_view s) {
  std::string out(s.size(), '\0');
  size_t i = 0;
  while (i < s.size()) {
    // The character at i: its lead and the continuation bytes after it.
    size_t n = 1;
    while (i + n < s.size() && n < 4 && (static_cast<unsigned char>(s[i + n]) & 0xC0) == 0x80) ++n;
    memcpy(out.data() + (s.size() - i - n), s.data() + i, n);
    i += n;
  }
  return out;
}

// "+<prefix><national number>": candidates share the sender's digits after
// its fifth character; a candidate matches when its provider's international
// prefix followed by its stored number is exactly the sender.
ContactMatch lookup_international(Worker& w, const std::string& srcnum) {
  std::vector<std::string> prefix;  // entry p-1 belongs to provider number p
  {
    DbResult res = w.db.db_query_store_result("select id, inter from prov order by id");
    while (prefix.size() < kPrefixEntries) {
      MYSQL_ROW row = db_fetch_row(res);
      if (row == nullptr) break;
      prefix.emplace_back(col(row, 1));
    }
  }
  // Candidates: the first rows (in row order) of each number column that
  // ends with the sender's digits after its fifth character, at most the
  // rows that are examined. The reversed columns turn "ends with" into an
  // indexed "begins with"; an empty suffix matches every row.
  const std::string suffix = srcnum.size() > 5 ? srcnum.substr(5) : "";
  const std::string reversed = w.db.esc(like_literal(reverse_chars(suffix)));
  auto part = [&](const char* columns, const char* tel) {
    const std::string where =
        suffix.empty() ? "" : strprintf("where %s_rev like '%s%%' ", tel, reversed.c_str());
    return strprintf("(SELECT %s FROM receiver %sorder by id limit %zu)", columns, where.c_str(),
                     kRowsExamined);
  };
  DbResult res = w.db.db_query_store_result(
      "%s union all %s union all %s limit %zu",
      part("provider,tel,id,name,0 as level", "tel").c_str(),
      part("provider1,tel1,id,name1,1", "tel1").c_str(),
      part("provider2,tel2,id,name2,2", "tel2").c_str(), kRowsExamined);
  const std::string_view sender(srcnum);
  for (size_t i = 0; i < kRowsExamined; ++i) {
    MYSQL_ROW row = db_fetch_row(res);
    if (row == nullptr) break;
    const int p = col_int(row, 0);
    if (p < 1 || static_cast<size_t>(p) > prefix.size()) continue;  // no prefix for it
    const std::string_view tel = col(row, 1);
    if (tel.empty() || !sender.starts_with(prefix[p - 1])) continue;
    if (sender.substr(prefix[p - 1].size()) == tel) return contact_from_row(row);
  }
  return {};
}

ContactMatch lookup_national(Worker& w, const std::string& srcnum) {
  const std::string num = w.db.esc(srcnum);
  DbResult res = w.db.db_query_store_result(
      "(SELECT provider,tel,id,name,0 as level FROM receiver where tel='%s') union "
      "(SELECT provider1,tel1,id,name1,1 FROM receiver where tel1='%s' ) union "
      "(SELECT provider2,tel2,id,name2,2 FROM receiver where tel2='%s' ) limit 1",
      num.c_str(), num.c_str(), num.c_str());
  if (MYSQL_ROW row = db_fetch_row(res)) return contact_from_row(row);
  return {};
}

// An empty sender is nobody: it would otherwise match every contact's
// unused number slot.
ContactMatch lookup_contact(Worker& w, const std::string& srcnum) {
  if (srcnum.empty()) return {};
  return srcnum[0] == '+' ? lookup_international(w, srcnum) : lookup_national(w, srcnum);
}

}  // namespace

void do_recv(Worker& w, const Datagram& d) {
  ReceiveReport r;
  if (!parse_receive(d, &r)) return;
  // The apostrophe-escaped form that the balance evaluation and the
  // forwarding scripts take; the row itself gets the text as received.
  const std::string escaped = escape_apostrophes(r.msg);

  ka_line* l = w.registry.find_by_credentials(r.id, r.password);
  if (l == nullptr) {
    printf("recvive error\n");
    if (unknown_line_reply_allowed(w, d))
      send_reply(w, d, strprintf("RECEIVE %d ERROR not find this id:%s, or password error", r.seq,
                         r.id.c_str()));
    return;
  }
  printf("recv:num:%s;msg:%s\n", r.srcnum.c_str(), escaped.c_str());

  // A repeat is the same number with the same sender and text; a new SMS
  // under a number the line gave lately (its numbering started again) is
  // stored.
  const uint64_t content = receive_content(r.srcnum, r.msg);
  recent_ring_load(w, *l);
  if (l->recent.receive.contains(r.seq, content)) {
    ++w.stats.repeats_dropped[Stats::kRepeatReceive];
    fprintf(stderr, "repeat RECEIVE %d of line %s (same sender and text): answered, not stored\n",
            r.seq, l->name.c_str());
  } else {
    fprintf(stderr, "a new recv msg\n");
    l->recent.receive.store(r.seq, content);
    note_if_not_utf8(l->name, "RECEIVE", r.seq, r.msg);

    const ContactMatch c = lookup_contact(w, r.srcnum);
    const std::string sql = strprintf(
        "insert into receive (srcnum,provid,msg,mivoid,mivoname,srcid,srcname,srclevel,`time`,"
        "smscnum, senttime,report_no,report_hash) \t\t\t\tvalues ('%s','%d','%s','%d','%s','%d',"
        "'%s','%d', now(),'%s', '%s',%d,%llu)",
        w.db.esc(r.srcnum).c_str(), c.provid, w.db.esc(r.msg).c_str(), l->id,
        w.db.esc(l->name).c_str(), c.srcid, w.db.esc(c.srcname).c_str(), c.srclevel,
        w.db.esc(r.smscnum).c_str(), w.db.esc(normalise_sent_time(r.senttime)).c_str(), r.seq,
        static_cast<unsigned long long>(content));
    WriteToLog("%s", sql.c_str());
    if (w.db.db_query("%s", sql.c_str()) != 0) {
      // Not stored: no acknowledgement, and the number leaves the ring so
      // the line's resend is taken as new. The insert may have been
      // committed all the same (a connection lost on the way back): the
      // ring is read again from the stored rows at the resend.
      l->recent.receive.forget_last();
      l->recent.loaded = false;
      ++w.stats.sms_not_stored;
      WriteToLog("recv sms not stored, left to the line's resend");
      return;
    }

    ++w.stats.sms_stored;
    if (w.stop_after_store == r.seq) raise(SIGSTOP);
    // The new row's id came back with the insert.
    if (const int id = w.db.last_insert_id(); id != 0) {
      WriteToLog("recv sms :%d", id);
      send_json(w, "recv", id);
    }

    // The pending flag is spent whatever the evaluation finds.
    check_return_msg(w, escaped, 1, l->id, l->provider, l->name.c_str(), l->group_id,
                     l->bal_sms_pending ? 1 : 0);
    l->bal_sms_pending = false;

    WriteToLog("try to CHECK forward SMS");
    append_date_to_dopost();
    append_to_dopost("CHECK forward SMS\n\n");
    check_email_forward_sms(w, l->id, l->name.c_str(), r.srcnum.c_str(), escaped.c_str());
    WriteToLog("end CHECK forward SMS");
  }

  printf("recvive ok\n");
  send_reply(w, d, strprintf("RECEIVE %d OK", r.seq));
}

}  // namespace zovezeri
