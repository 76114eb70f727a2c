// The event stream: received SMS, destination results and delivery reports,
// read from their rows for one consumer (the web-hooks; later SMPP binds).
//
//   sms.received       a `receive` row (the row id)
//   message.sent       an `event_outbox` row of kind 1 (the `sends` id)
//   message.failed     kind 2
//   message.delivered  kind 3
//
// A received SMS is inserted once, so its row is its event. A result and a
// delivery report update their `sends` row in place; the server then adds
// an `event_outbox` row naming it (with native web-hooks), and that row is
// the event. Each source is read with an IdCursor, so a row that commits
// after a row with a higher id is still taken.
//
// Every event has a stable id, its type and the source row id
// ("message.delivered.42"): the same report taken twice is the same event.
// Its body is built once, when it is taken.
//
// How far the consumer has taken each source is kept in `event_cursor`:
// poll() returns the new events, the consumer stores them where it keeps
// its own state, and only then commit() moves the kept low-water marks.
// A consumer that could not store them calls open() again: the cursors go
// back to the kept marks and the same rows are read again.
// A consumer that starts for the first time begins at the end of `receive`
// (the SMS received before it are not announced) and at the start of
// `event_outbox` (which holds only what native web-hooks wrote).
//
// Lifetime: uses the Db it is given (one thread); owns nothing else.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "events/id_cursor.h"
#include "store/db.h"
#include "store/event_outbox.h"

namespace zovezeri {

struct Event {
  std::string id;      // type.row id
  std::string type;    // "sms.received", "message.sent", ...
  std::string stream;  // "receive" or "outbox"
  int64_t source_id = 0;
  bool received_sms = false;  // sms.received (json_recv_url) or a send event (json_send_url)
  std::string payload;        // the JSON body
};

// The source names as `event_cursor` and `webhook_delivery` keep them.
inline constexpr const char* kReceiveStream = "receive";
inline constexpr const char* kOutboxStream = "outbox";


class EventStream {
 public:
  // `margin`: seconds a hole in the ids stays open for a late commit.
  EventStream(Db& db, std::string consumer, int32_t margin = 60);

  // Reads the kept cursors, creating them on first use. False when the
  // database refused (call again later).
  bool open();
  bool is_open() const { return open_; }

  // Appends the events not taken before, at most `limit` new rows per
  // source and call. False when a read failed (what was read is kept).
  bool poll(int32_t now, size_t limit, std::vector<Event>* out);
  // Keeps the low-water marks after the consumer has stored what poll gave.
  bool commit(int32_t now);

  int64_t low_water(const char* stream) const;
  const IdCursor& cursor(const char* stream) const;

 private:
  struct Source {
    const char* name;
    IdCursor cursor;
    int64_t kept = -1;  // the low-water mark as the database holds it
    int32_t looked_back = 0;  // the second of the latest look for late rows
  };
  bool poll_source(Source& s, int32_t now, size_t limit, std::vector<Event>* out);
  // The rows of the source whose ids satisfy `where`, as events.
  bool read_rows(Source& s, const std::string& where, std::vector<Event>* out);

  Db& db_;
  std::string consumer_;
  int32_t margin_;
  bool open_ = false;
  Source receive_{kReceiveStream, IdCursor()};
  Source outbox_{kOutboxStream, IdCursor()};
};

}  // namespace zovezeri
