/*
 * Turns SMPP requests into database work. submit_text writes a one-destination job through the
 * shared submit path, and in one transaction also stores the held part ids and the
 * delivery-receipt request. query_message and cancel_message first resolve a message id (a
 * destination id or a "p" part id) to a destination, then read or update it only where it belongs
 * to the calling account. new_part_id and smpp_time build the ids and timestamps the responses
 * carry.
 */
#include "smpp/store.h"

#include <sys/random.h>

#include <ctime>

#include "app/sql.h"
#include "app/submit.h"
#include "smpp/libsmpp34.h"
#include "smpp/server.h"

namespace zovezeri::smpp {

namespace {

// A message id as the database's destination id, through the part ids
// when it is one; 0 when it is neither, -1 on a database error.
int64_t destination_of(MYSQL* db, std::string_view message_id, std::string* why) {
  // A part id is 17 characters and a decimal id at most 10, so anything longer than 18 cannot name
  // a message.
  if (message_id.empty() || message_id.size() > 18) return 0;
  if (message_id[0] == 'p') {
    // Every character after the 'p' must be a hex digit before the id is pasted into the quoted
    // SQL.
    for (char c : message_id.substr(1))
      if (!isxdigit(static_cast<unsigned char>(c))) return 0;
    app::Table t;
    if (!app::query(
            db, "select sends_id from smpp_part where part_id='" + std::string(message_id) + "'",
            &t, why))
      return -1;
    // An unknown part id is answered as no message (0), not as an error.
    return t.empty() ? 0 : atoll(t[0][0].c_str());
  }
  for (char c : message_id)
    if (c < '0' || c > '9') return 0;
  const int64_t id = atoll(std::string(message_id).c_str());
  // Only ids in 1..INT32_MAX count: "0" and "2147483648" both give 0.
  return id > 0 && id <= INT32_MAX ? id : 0;
}

}  // namespace

std::string new_part_id() {
  unsigned char b[8];
  size_t got = 0;
  // getrandom may return fewer bytes or fail on an interrupt, so it is called again until all 8
  // bytes are filled.
  while (got < sizeof b) {
    const ssize_t n = getrandom(b + got, sizeof b - got, 0);
    if (n <= 0) continue;
    got += static_cast<size_t>(n);
  }
  static const char kHex[] = "0123456789abcdef";
  std::string out = "p";
  // Each byte becomes two hex digits, high nibble first: 0xa5 gives "a5", so the id is "p" plus 16
  // digits.
  for (unsigned char c : b) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string smpp_time(int64_t unix_time) {
  const time_t t = static_cast<time_t>(unix_time);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  // The tenths digit and offset are fixed: Unix time 0 gives "700101000000000+".
  strftime(buf, sizeof buf, "%y%m%d%H%M%S000+", &tm);
  return buf;
}

SubmitOutcome submit_text(MYSQL* db, const Submitted& s) {
  SubmitOutcome out;
  app::Job job;
  job.text = s.text;
  job.numbers = {s.number};
  job.owner_key = s.key_id;
  // A transaction is opened only when extra rows go beside the job, so the job, its part rows and
  // its smpp_submit row commit or roll back together.
  const bool more = !s.part_ids.empty() || s.registered_delivery != 0;
  if (more && !app::query(db, "start transaction", nullptr, &out.why)) {
    out.status = ESME_RSYSERR;
    return out;
  }
  const app::Written w = app::write_job(db, job, true, more);
  if (w.result == app::Written::kRefused) {
    if (more) mysql_query(db, "rollback");
    out.why = w.refusal.detail;
    // A refused "to..." field maps to an invalid destination, "text" to a bad length, and any
    // other field to a plain submit failure.
    out.status = w.refusal.field.rfind("to", 0) == 0 ? ESME_RINVDSTADR
                 : w.refusal.field == "text"         ? ESME_RINVMSGLEN
                                                     : ESME_RSUBMITFAIL;
    return out;
  }
  // A write that did not yield exactly one destination cannot supply a single message id, so it is
  // answered as a system error.
  if (w.result != app::Written::kWritten || w.destinations.size() != 1) {
    if (more) mysql_query(db, "rollback");
    out.why = w.db_error;
    out.status = ESME_RSYSERR;
    return out;
  }
  const std::string sends_id = std::to_string(w.destinations[0]);
  if (more) {
    bool ok = true;
    if (!s.part_ids.empty()) {
      std::string sql = "insert into smpp_part (part_id,sends_id) values ";
      for (size_t i = 0; i < s.part_ids.size(); ++i) {
        if (i > 0) sql += ',';
        sql += "('" + app::escape(db, s.part_ids[i]) + "'," + sends_id + ")";
      }
      ok = app::query(db, sql, nullptr, &out.why);
    }
    if (ok && s.registered_delivery != 0)
      ok = app::query(db,
                      "insert into smpp_submit (sends_id,key_id,registered_delivery,source_addr,"
                      "submitted) values (" +
                          sends_id + "," + std::to_string(s.key_id) + "," +
                          std::to_string(s.registered_delivery) + ",'" +
                          app::escape(db, s.source_addr) + "',unix_timestamp())",
                      nullptr, &out.why);
    // A failed insert or commit rolls back the whole transaction, the job included, so no job is
    // left without its part or receipt rows.
    if (!ok || !app::query(db, "commit", nullptr, &out.why)) {
      mysql_query(db, "rollback");
      out.status = ESME_RSYSERR;
      return out;
    }
  }
  out.status = ESME_ROK;
  out.message_id = sends_id;
  return out;
}

QueryOutcome query_message(MYSQL* db, int64_t key_id, std::string_view message_id) {
  QueryOutcome out;
  const int64_t id = destination_of(db, message_id, &out.why);
  if (id < 0) {
    out.status = ESME_RSYSERR;
    return out;
  }
  app::Table t;
  if (id > 0 &&
      !app::query(db,
                  "select s.`over`,ifnull(s.error_no,''),s.received,"
                  "ifnull(unix_timestamp(s.delivered),0),ifnull(unix_timestamp(s.time),0) "
                  "from sends s join message m on m.id=s.messageid where s.id=" +
                      std::to_string(id) + " and m.api_key=" + std::to_string(key_id),
                  &t, &out.why)) {
    out.status = ESME_RSYSERR;
    return out;
  }
  if (t.empty()) {
    out.status = ESME_RQUERYFAIL;
    return out;
  }
  const auto& r = t[0];
  out.status = ESME_ROK;
  if (!r[1].empty()) {
    const long err = atol(r[1].c_str());
    // A stored error_no means a final state: 410 is reported as deleted. error_code is clipped to
    // a byte: 0 or 300 both become 255.
    out.state = err == kCancelledError ? kDeleted : kUndeliverable;
    out.error = static_cast<uint8_t>(err > 0 && err < 256 ? err : 255);
    out.final_date = smpp_time(time(nullptr));
  } else if (r[0] == "1" && r[2] != "0") {
    out.state = kDelivered;
    const int64_t at = atoll(r[3].c_str());
    out.final_date = smpp_time(at > 0 ? at : atoll(r[4].c_str()));
  } else {
    out.state = kEnroute;
  }
  return out;
}

uint32_t cancel_message(MYSQL* db, int64_t key_id, std::string_view message_id, std::string* why) {
  const int64_t id = destination_of(db, message_id, why);
  if (id < 0) return ESME_RSYSERR;
  if (id == 0) return ESME_RCANCELFAIL;
  // The engine claims a destination only while its error_no is null, so
  // either this update or the engine's claim wins, never both.
  if (!app::query(db,
                  "update sends s join message m on m.id=s.messageid set s.error_no=" +
                      std::to_string(kCancelledError) + " where s.id=" + std::to_string(id) +
                      " and m.api_key=" + std::to_string(key_id) +
                      " and s.`over`=0 and s.error_no is null and s.sending_line=0",
                  nullptr, why))
    return ESME_RSYSERR;
  // No row changed means another account's message, or one already over, errored or taken by a
  // line.
  if (mysql_affected_rows(db) != 1) return ESME_RCANCELFAIL;
  // A job with nothing left to send is ended, as the engine ends one.
  app::query(db,
             "update message set `over`=2 where `over`<>2 and id=(select messageid from sends "
             "where id=" +
                 std::to_string(id) +
                 ") and not exists (select 1 from sends o where o.messageid=message.id and "
                 "o.`over`=0 and o.error_no is null)",
             nullptr, why);
  // ESME_ROK is returned even when the job-ending update failed; *why then holds that error.
  return ESME_ROK;
}

}  // namespace zovezeri::smpp
