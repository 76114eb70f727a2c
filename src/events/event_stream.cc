/*
 * Turns new rows of the receive and event_outbox tables into JSON events for one consumer, and
 * keeps that consumer's position per stream in event_cursor. open creates each stream's cursor row
 * when it is missing and loads its stored low-water mark. poll reads the rows above each cursor's
 * highest id and, while the cursor has holes, the rows that committed late below it. commit
 * advances both cursors and writes back each low-water mark that moved. A row becomes an event
 * only when its cursor's take hands its id back.
 */
#include "events/event_stream.h"

#include <time.h>

#include <nlohmann/json.hpp>
#include <utility>

#include "base/text.h"

namespace zovezeri {
namespace {

using ojson = nlohmann::ordered_json;

// A column whole (NUL bytes included); "" for NULL.
std::string whole(MYSQL_RES* res, MYSQL_ROW row, int i) {
  // The byte lengths of the current row keep a text with NUL bytes whole; a null lengths array
  // also gives "".
  const unsigned long* len = mysql_fetch_lengths(res);
  if (row[i] == nullptr || len == nullptr) return "";
  return std::string(row[i], len[i]);
}

ojson int_or_null(MYSQL_ROW row, int i) {
  if (row[i] == nullptr) return nullptr;
  // A non-numeric text becomes 0 through strtoll.
  return static_cast<int64_t>(strtoll(row[i], nullptr, 10));
}

ojson text_or_null(MYSQL_ROW row, int i) {
  if (row[i] == nullptr) return nullptr;
  return std::string(row[i]);
}

std::string utc_now_text(int32_t now) {
  const time_t t = now;
  tm parts{};
  gmtime_r(&t, &parts);
  char buf[32];
  // Gives whole seconds in UTC with a Z suffix, 20 characters, which fit the 32-byte buffer.
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return buf;
}

// Texts from a line need not be UTF-8: a byte that is not becomes U+FFFD in
// the body, rather than no body.
std::string body_text(const ojson& j) {
  // An indent of -1 gives compact one-line JSON, and ensure_ascii false leaves non-ASCII text as
  // UTF-8 rather than escapes.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

const char* outbox_type(int kind) {
  switch (kind) {
    case kOutboxSent:
      return "message.sent";
    case kOutboxFailed:
      return "message.failed";
    case kOutboxDelivered:
      return "message.delivered";
  }
  // Any other kind gives nullptr, and read_rows then drops the row.
  return nullptr;
}

}  // namespace

EventStream::EventStream(Db& db, std::string consumer, int32_t margin)
    : db_(db), consumer_(std::move(consumer)), margin_(margin) {}

bool EventStream::open() {
  const std::string who = db_.esc(consumer_);
  for (Source* s : {&receive_, &outbox_}) {
    // First use: the receive stream starts at its end, the outbox at 0.
    const char* start = s == &receive_ ? "(select coalesce(max(id),0) from receive)" : "0";
    // insert ignore keeps an existing cursor row, so the start expression applies only on first
    // use and a consumer's saved position is never reset. A new consumer therefore never sees
    // received messages older than its first open.
    if (db_.db_query("insert ignore into event_cursor (consumer,stream,low_water) select '%s','%s',%s",
                     who.c_str(), s->name, start) != 0)
      return false;
    DbResult r = db_.db_query_store_result(
        "select low_water from event_cursor where consumer='%s' and stream='%s'", who.c_str(),
        s->name);
    MYSQL_ROW row = r ? mysql_fetch_row(r.get()) : nullptr;
    if (row == nullptr) return false;
    // kept is the value stored in the table; commit writes only when the low-water mark differs
    // from it.
    s->kept = strtoll(col(row, 0), nullptr, 10);
    s->cursor = IdCursor(s->kept, margin_);
  }
  // Set only after both streams loaded; a failed open leaves it false, so the next poll tries
  // again.
  open_ = true;
  return true;
}

bool EventStream::read_rows(Source& s, const std::string& where, std::vector<Event>* out) {
  if (&s == &receive_) {
    DbResult r = db_.db_query_store_result(
        "select id,srcnum,msg,mivoid,mivoname,time,smscnum,senttime,srcname from receive where %s",
        where.c_str());
    if (!r) return false;
    while (MYSQL_ROW row = mysql_fetch_row(r.get())) {
      const int64_t id = strtoll(col(row, 0), nullptr, 10);
      if (s.cursor.take({id}).empty()) continue;
      // The event's timestamp is when it was built, from the wall clock, not the row's own time.
      const int32_t now = static_cast<int32_t>(time(nullptr));
      ojson data = {{"id", id},
                    {"from", whole(r.get(), row, 1)},
                    {"text", whole(r.get(), row, 2)},
                    {"line", {{"id", int_or_null(row, 3)}, {"name", whole(r.get(), row, 4)}}},
                    {"contact", whole(r.get(), row, 8)},
                    {"smsc", whole(r.get(), row, 6)},
                    {"received_at", text_or_null(row, 5)},
                    {"sent_at", text_or_null(row, 7)}};
      Event e;
      e.type = "sms.received";
      // Received message 42 gives "sms.received.42".
      e.id = e.type + "." + std::to_string(id);
      e.stream = s.name;
      e.source_id = id;
      e.received_sms = true;
      e.payload = body_text({{"type", e.type}, {"timestamp", utc_now_text(now)}, {"data", data}});
      out->push_back(std::move(e));
    }
    return true;
  }
  // The left join still yields an event for an outbox row whose sends row is gone, with null or ""
  // in the sends fields.
  DbResult r = db_.db_query_store_result(
      "select o.id,o.kind,o.row_id,s.messageid,s.telnum,s.mivoid,s.sms_no,s.error_no,s.time "
      "from event_outbox o left join sends s on s.id=o.row_id where %s",
      where.c_str());
  if (!r) return false;
  while (MYSQL_ROW row = mysql_fetch_row(r.get())) {
    const int64_t id = strtoll(col(row, 0), nullptr, 10);
    if (s.cursor.take({id}).empty()) continue;
    const char* type = outbox_type(col_int(row, 1));
    if (type == nullptr) continue;  // a kind this release does not know
    const int64_t sends_id = strtoll(col(row, 2), nullptr, 10);
    const int32_t now = static_cast<int32_t>(time(nullptr));
    ojson data = {{"id", sends_id},
                  {"message_id", int_or_null(row, 3)},
                  {"to", whole(r.get(), row, 4)},
                  {"line", {{"id", int_or_null(row, 5)}}},
                  {"sms_no", int_or_null(row, 6)},
                  {"error", int_or_null(row, 7)},
                  {"time", text_or_null(row, 8)}};
    Event e;
    e.type = type;
    // The id comes from the sends row, so one send gives "message.sent.7" and then
    // "message.delivered.7", while source_id keeps the outbox id the cursor tracks.
    e.id = e.type + "." + std::to_string(sends_id);
    e.stream = s.name;
    e.source_id = id;
    e.payload = body_text({{"type", e.type}, {"timestamp", utc_now_text(now)}, {"data", data}});
    out->push_back(std::move(e));
  }
  return true;
}

bool EventStream::poll_source(Source& s, int32_t now, size_t limit, std::vector<Event>* out) {
  // The outbox column is qualified because the query joins sends.
  const char* id_col = &s == &receive_ ? "id" : "o.id";
  const char* table = &s == &receive_ ? "receive" : "event_outbox";
  // Rows that committed late, below the highest id taken: ids only first,
  // then the few rows not taken yet.
  if (s.cursor.has_holes() && (now != s.looked_back || s.cursor.hole_due(now))) {
    s.looked_back = now;
    DbResult r = db_.db_query_store_result(
        "select id from %s where id>%lld and id<%lld", table,
        static_cast<long long>(s.cursor.low_water()), static_cast<long long>(s.cursor.high()));
    if (!r) return false;
    std::string late;
    while (MYSQL_ROW row = mysql_fetch_row(r.get())) {
      const int64_t id = strtoll(col(row, 0), nullptr, 10);
      // With low water 10, high 15 and 11, 13, 15 taken, ids 11 to 14 are listed, and only 12 and
      // 14, if present, are read.
      if (!s.cursor.taken(id)) late += (late.empty() ? "" : ",") + std::to_string(id);
    }
    // Frees the id list before read_rows runs its own query.
    r.reset();
    if (!late.empty() &&
        !read_rows(s, strprintf("%s in (%s) order by %s", id_col, late.c_str(), id_col), out))
      return false;
  }
  // The limit caps each source's new rows separately, so with a limit of 100 one poll can return
  // 200 new events plus late ones.
  return read_rows(
      s, strprintf("%s>%lld order by %s limit %zu", id_col,
                   static_cast<long long>(s.cursor.high()), id_col, limit),
      out);
}

bool EventStream::poll(int32_t now, size_t limit, std::vector<Event>* out) {
  if (!open_ && !open()) return false;
  // Both sources are polled even when the first fails, so out keeps what either gathered.
  const bool a = poll_source(receive_, now, limit, out);
  const bool b = poll_source(outbox_, now, limit, out);
  return a && b;
}

bool EventStream::commit(int32_t now) {
  bool ok = true;
  for (Source* s : {&receive_, &outbox_}) {
    // When an update fails, kept stays unchanged, so the next commit writes the mark again.
    s->cursor.advance(now);
    const int64_t low = s->cursor.low_water();
    if (low == s->kept) continue;
    if (db_.db_query("update event_cursor set low_water=%lld where consumer='%s' and stream='%s'",
                     static_cast<long long>(low), db_.esc(consumer_).c_str(), s->name) != 0) {
      ok = false;
      continue;
    }
    s->kept = low;
  }
  return ok;
}

int64_t EventStream::low_water(const char* stream) const { return cursor(stream).low_water(); }

const IdCursor& EventStream::cursor(const char* stream) const {
  // Any name other than kReceiveStream selects the outbox cursor.
  return std::string_view(stream) == kReceiveStream ? receive_.cursor : outbox_.cursor;
}

}  // namespace zovezeri
