// The call-record and radio-status family, one handler for all:
//   RECORD:<n>;id:<name>;password:<pw>;dir:<direction>;num:<other party>
//   EXPIRY:<n>;id:<name>;password:<pw>;exp:<value for the latest call>
//   CELLINFO|CGATT|BCCH:<n>;id:<name>;password:<pw>;<label>:<value>
//   HANGUP:<n>;...   acknowledged only, without authentication
// Each reply names the report by the keyword the line used (the text before
// the first ':'). While status reports are switched off the lines get
// "<keyword> <n> DISABLE" and nothing is stored.
#include <cstdio>
#include <cstring>
#include <string>

#include "core/worker.h"
#include "lines/reply_guard.h"
#include "inbound/handlers.h"
#include "inbound/report_io.h"
#include "lines/registry.h"
#include "store/log.h"

namespace zovezeri {
namespace {

constexpr size_t kKeywordMax = 63;
constexpr size_t kFieldMax = 64;

enum class Kind { kRecord, kExpiry, kCellinfo, kCgatt, kBcch, kHangup };

Kind kind_of(const char* text) {
  struct {
    const char* keyword;
    size_t chars;
    Kind kind;
  } const kinds[] = {
      {"RECORD", 6, Kind::kRecord}, {"EXPIRY", 6, Kind::kExpiry}, {"CELLINFO", 8, Kind::kCellinfo},
      {"CGATT", 5, Kind::kCgatt},   {"BCCH", 4, Kind::kBcch},
  };
  for (const auto& k : kinds) {
    if (strncmp(text, k.keyword, k.chars) == 0) return k.kind;
  }
  return Kind::kHangup;
}

struct RecordReport {
  std::string keyword;
  int32_t seq = 0;
  std::string id, password;
  int32_t dir = 0;
  std::string num;  // RECORD: the other party
  int32_t exp = 0;
  std::string value;  // CELLINFO, CGATT, BCCH
};

RecordReport parse_record(const Datagram& d, Kind kind) {
  RecordReport r;
  FieldScan s(d.text, text_end(d.text, d.len));
  if (!(s.until(':', kKeywordMax, &r.keyword) && s.lit(":") && s.num(&r.seq) && s.lit(";"))) {
    return r;
  }
  if (kind == Kind::kHangup) return r;
  if (!(s.lit("id:") && s.until(';', kFieldMax, &r.id) && s.lit(";password:") &&
        s.until(';', kFieldMax, &r.password) && s.lit(";"))) {
    return r;
  }
  switch (kind) {
    case Kind::kRecord:
      if (s.lit("dir:") && s.num(&r.dir) && s.lit(";num:")) s.token(kFieldMax, &r.num);
      break;
    case Kind::kExpiry:
      if (s.lit("exp:")) s.num(&r.exp);
      break;
    default:  // the label before ':' is the gateway's; the value may hold ':' and ';'
      if (s.skip_to(':') && s.lit(":")) s.token(kFieldMax, &r.value);
      break;
  }
  return r;
}

// Writes the report; -1 when its statement failed.
int apply_record(Worker& w, Kind kind, const RecordReport& r, int32_t line_id) {
  switch (kind) {
    case Kind::kRecord: {
      if (w.db.db_query("insert into record (mivoid,dir,num,`time`)                                 "
                        "values ('%d','%d','%s', now())",
                        line_id, r.dir, w.db.esc(r.num).c_str()) != 0) {
        return -1;
      }
      const int record_id = w.db.last_insert_id();
      w.db.db_query("update mivo set last_call_record_id='%d' where id=%d", record_id, line_id);
      return 0;
    }
    case Kind::kExpiry:
      // Only the line's latest call, and only once.
      return w.db.db_query(
          "update record set expiry='%d' where expiry=-1 and mivoid=%d and "
          "id=(select last_call_record_id from mivo where id=%d limit 1) limit 1",
          r.exp, line_id, line_id);
    case Kind::kCellinfo:
      return w.db.db_query("update mivo set CELLINFO='%s' where id='%d'",
                           w.db.esc(r.value).c_str(), line_id);
    case Kind::kCgatt:
      return w.db.db_query("update mivo set CGATT='%s' where id='%d'", w.db.esc(r.value).c_str(),
                           line_id);
    case Kind::kBcch:
      return w.db.db_query("update mivo set BCCH='%s' where id='%d'", w.db.esc(r.value).c_str(),
                           line_id);
    case Kind::kHangup:
      break;
  }
  return 0;
}

}  // namespace

void do_record(Worker& w, const Datagram& d) {
  const Kind kind = kind_of(d.text);
  const RecordReport r = parse_record(d, kind);
  const char* kw = r.keyword.c_str();
  if (kind == Kind::kHangup) {
    send_reply(w, d, strprintf("%s %d OK", kw, r.seq));
    return;
  }

  ka_line* l = w.registry.find_by_credentials(r.id, r.password);
  if (l == nullptr) {
    if (unknown_line_reply_allowed(w, d))
      send_reply(w, d, strprintf("%s %d ERROR not find this id:%s, or password error", kw, r.seq,
                                 r.id.c_str()));
    return;
  }
  if (check_disable_status(w, l->id) != 0) {
    send_reply(w, d, strprintf("%s %d DISABLE", kw, r.seq));
    return;
  }

  // Every report is applied, repeated or not: a repeated status value is
  // simply written again (the repeat rings are RECEIVE's and USSN's).
  if (apply_record(w, kind, r, l->id) != 0) {
    // Not stored: no acknowledgement, so the line sends it again.
    WriteToLog("%s %d not stored, left to the line's resend", kw, r.seq);
    return;
  }
  send_reply(w, d, strprintf("%s %d OK", kw, r.seq));
}

}  // namespace zovezeri
