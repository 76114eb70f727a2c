/*
 * Turns events read from the event stream into smpp_delivery rows that the SMPP server later sends
 * as deliver_sm. Feed::start runs run() on its own thread with its own Db; a Run polls up to
 * kTakeRows events at a time, writes each one's rows with add(), and commits the stream only when
 * every event in the batch succeeded, reopening the stream to read the same events again
 * otherwise. About once a second, housekeeping refreshes the per-account oldest-waiting map that
 * oldest() copies under mu_, and prunes delivered rows and passed outbox rows.
 */
#include "smpp/feed.h"

#include <chrono>
#include <ctime>
#include <vector>

#include "base/text.h"
#include "events/event_stream.h"
#include "smpp/server.h"
#include "store/db.h"

namespace zovezeri::smpp {

namespace {

// Events read per poll.
constexpr size_t kTakeRows = 500;
// Housekeeping runs at most once per this many seconds of steady time.
constexpr int kHousekeepingSeconds = 1;
// Each housekeeping delete removes at most this many rows; the rest go on later passes.
constexpr int kPruneRows = 1000;
// Delivered rows are kept this long (a resend from a stream read again is
// then still known).
constexpr int32_t kKeepDeliveredSeconds = 86400;

// Unix seconds as YYMMDDhhmm in UTC; the ten characters and NUL fit the 16-byte buffer, and 0
// gives 7001010000.
std::string short_time(int64_t t) {
  const time_t tt = static_cast<time_t>(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[16];
  strftime(buf, sizeof buf, "%y%m%d%H%M", &tm);
  return buf;
}

// The first `n` characters of UTF-8 `s` (a character cut short at its end
// is left out).
std::string first_chars(const std::string& s, size_t n) {
  size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    // Steps by the length utf8_char_len reports for the lead byte; a character whose bytes run
    // past the end stops the count, so "ab" plus the first byte of a two-byte character, with n 5,
    // yields "ab".
    const size_t len = utf8_char_len(static_cast<unsigned char>(s[i]));
    if (i + len > s.size()) break;
    i += len;
    ++count;
  }
  return s.substr(0, i);
}

}  // namespace

std::string receipt_text(const std::string& id, uint8_t state, int error, int64_t submitted,
                         int64_t done, const std::string& text) {
  // Any other state, kEnroute among them, reads ENROUTE.
  const char* stat = state == kDelivered       ? "DELIVRD"
                     : state == kUndeliverable ? "UNDELIV"
                     : state == kDeleted       ? "DELETED"
                     : state == kExpired       ? "EXPIRED"
                                               : "ENROUTE";
  // dlvrd is 001 only for a delivered message; err is clamped to 0..999 so it always fills three
  // digits, 1234 printing 999 and -5 printing 000.
  return strprintf("id:%s sub:001 dlvrd:%s submit date:%s done date:%s stat:%s err:%03d text:%s",
                   id.c_str(), state == kDelivered ? "001" : "000", short_time(submitted).c_str(),
                   short_time(done).c_str(), stat,
                   error < 0     ? 0
                   : error > 999 ? 999
                                 : error,
                   first_chars(text, 20).c_str());
}

class Feed::Run {
 public:
  Run(Feed& f, Db& db) : f_(f), db_(db), stream_(db, kFeedConsumer) {}

  bool take() {
    const int32_t now = f_.clock_.now();
    std::vector<Event> events;
    // A failed poll, like a failed event, reopens the stream so the uncommitted events come back
    // on the next take.
    if (!stream_.poll(now, kTakeRows, &events)) {
      stream_.open();
      return false;
    }
    for (const Event& e : events) {
      if (!add(e, now)) {
        stream_.open();  // the same rows again, later
        return false;
      }
    }
    // Commit only after every event's rows are written; rows of events read again go through
    // insert ignore.
    if (!stream_.commit(now)) return false;
    const auto wall = std::chrono::steady_clock::now();
    // Paced by the steady clock rather than the injected clock, so housekeeping runs about once a
    // second whatever now says.
    if (wall >= house_at_) {
      house_at_ = wall + std::chrono::seconds(kHousekeepingSeconds);
      housekeeping(now);
    }
    return true;
  }

 private:
  // The rows of one event.
  bool add(const Event& e, int32_t now) {
    const std::string when = std::to_string(now);
    // A received SMS gets one row per api_key that is not revoked, has a non-empty smpp_hash and
    // holds both scopes, as the select joins every such key to the receive row; with no such key
    // nothing is written and the event still counts as handled. The destination is the mivo's
    // number when it has one, else mivoname.
    if (e.type == "sms.received") {
      return db_.db_query(
                 "insert ignore into smpp_delivery (key_id,event_id,kind,source_addr,"
                 "destination_addr,text,created,next_at) select k.id,'%s',2,r.srcnum,"
                 "if(ifnull(m.num,'')<>'',m.num,r.mivoname),r.msg,%s,%s from receive r left join "
                 "mivo m on m.id=r.mivoid join api_key k on k.revoked is null and "
                 "k.smpp_hash<>'' and find_in_set('mo',k.scopes) and find_in_set('smpp',k.scopes) "
                 "where r.id=%lld",
                 db_.esc(e.id).c_str(), when.c_str(), when.c_str(),
                 static_cast<long long>(e.source_id)) == 0;
    }
    // registered_delivery decides which receipts are asked for: bits 0-1 equal to 1 want every
    // final result, 1 or 2 want failures, and bit 4 wants intermediate ones. Other event types are
    // skipped and count as handled.
    uint8_t state = 0;
    const char* asked = nullptr;  // which registered_delivery wants it
    if (e.type == "message.delivered") {
      state = kDelivered;
      asked = "(ss.registered_delivery&3)=1";
    } else if (e.type == "message.failed") {
      state = kUndeliverable;
      asked = "(ss.registered_delivery&3) in (1,2)";
    } else if (e.type == "message.sent") {
      state = kEnroute;
      asked = "(ss.registered_delivery&16)<>0";
    } else {
      return true;
    }
    // The sends id is the text after the event id's last '.'; an id with no '.' gives npos + 1,
    // which is 0, so the whole id.
    const std::string sends_id = e.id.substr(e.id.rfind('.') + 1);
    DbResult r = db_.db_query_store_result(
        "select ss.key_id,ss.source_addr,ss.submitted,s.telnum,ifnull(s.error_no,0),m.msg,"
        "ifnull(unix_timestamp(s.delivered),ifnull(unix_timestamp(s.time),%d)) from smpp_submit "
        "ss join sends s on s.id=ss.sends_id join message m on m.id=s.messageid where "
        "ss.sends_id=%s and %s",
        now, sends_id.c_str(), asked);
    // A query error fails the event so that it is read again; no row means there is nothing to
    // write.
    if (!r) return false;
    MYSQL_ROW row = mysql_fetch_row(r.get());
    if (row == nullptr) return true;  // not an SMPP submit, or no receipt asked
    const std::string key_id = col(row, 0), source = col(row, 1), number = col(row, 3),
                      text = col(row, 5);
    const int64_t submitted = strtoll(col(row, 2), nullptr, 10),
                  done = strtoll(col(row, 6), nullptr, 10);
    const int error = col_int(row, 4);
    // The first result is released before the next query on the same connection.
    r.reset();
    // One receipt per id the client was given: the sends id, then every part_id kept for it in
    // smpp_part, in order.
    std::vector<std::string> ids{sends_id};
    DbResult p = db_.db_query_store_result(
        "select part_id from smpp_part where sends_id=%s order by part_id", sends_id.c_str());
    if (!p) return false;
    while (MYSQL_ROW pr = mysql_fetch_row(p.get())) ids.push_back(col(pr, 0));
    p.reset();
    std::string values;
    for (const std::string& id : ids) {
      // Each row's event id is the event id plus '.' plus the message id, which keeps the rows of
      // one event apart. The receipt goes from the number back to the client's source, so the two
      // addresses are swapped relative to the submit.
      values += strprintf("%s(%s,'%s',1,'%s','%s','%s',%d,'%s',%d,%d)", values.empty() ? "" : ",",
                          key_id.c_str(), db_.esc(e.id + "." + id).c_str(), db_.esc(number).c_str(),
                          db_.esc(source).c_str(), db_.esc(id).c_str(), state,
                          db_.esc(receipt_text(id, state, error, submitted, done, text)).c_str(),
                          now, now);
    }
    return db_.db_query(
               "insert ignore into smpp_delivery (key_id,event_id,kind,source_addr,"
               "destination_addr,message_id,message_state,text,created,next_at) "
               "values %s",
               values.c_str()) == 0;
  }

  void housekeeping(int32_t now) {
    // Seconds since the oldest waiting (state 0) row, per account name; the map is swapped in
    // whole under the feed's mutex, and on a query error the previous map stays.
    DbResult r = db_.db_query_store_result(
        "select k.name,min(d.created) from smpp_delivery d join api_key k on k.id=d.key_id "
        "where d.state=0 group by d.key_id,k.name");
    if (r) {
      std::map<std::string, int64_t> oldest;
      while (MYSQL_ROW row = mysql_fetch_row(r.get()))
        oldest[col(row, 0)] = now - strtoll(col(row, 1), nullptr, 10);
      // oldest() copies under the same mutex, so readers never see half a map.
      std::lock_guard<std::mutex> lock(f_.mu_);
      f_.oldest_.swap(oldest);
    }
    r.reset();
    // Delivered rows older than kKeepDeliveredSeconds are removed, at most kPruneRows per pass.
    db_.db_query("delete from smpp_delivery where state=1 and created<%d limit %d",
                 now - kKeepDeliveredSeconds, kPruneRows);
    // Outbox rows every consumer has passed.
    db_.db_query(
        "delete from event_outbox where id<=(select coalesce(min(low_water),0) from "
        "event_cursor where stream='%s') limit %d",
        kOutboxStream, kPruneRows);
  }

  Feed& f_;
  Db& db_;
  EventStream stream_;
  std::chrono::steady_clock::time_point house_at_{};
};

Feed::Feed(const Config& cfg, Clock& clock) : cfg_(cfg), clock_(clock) {}

// Stopping in the destructor joins the thread before the members it reads go away.
Feed::~Feed() { stop(); }

// stopping_ is cleared first so that a Feed stopped earlier can run again.
void Feed::start() {
  stopping_ = false;
  thread_ = std::thread([this] { run(); });
}

void Feed::stop() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
}

std::map<std::string, int64_t> Feed::oldest() const {
  std::lock_guard<std::mutex> lock(mu_);
  return oldest_;
}

void Feed::run() {
  RealClock real;
  // The thread has its own Db with a real clock; if db_init_until, given stopping_, fails, the
  // thread ends without reading.
  Db db(cfg_, real);
  if (!db.db_init_until(stopping_)) return;
  Run r(*this, db);
  // A take every 100 ms; its result is not checked, as a failed take is simply repeated on the
  // next pass.
  while (!stopping_) {
    r.take();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace zovezeri::smpp
