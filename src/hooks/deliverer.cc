/*
 * Runs one background thread that announces events to the URLs kept in `system` when native
 * web-hooks are on. Among several zovezeri-api instances, only the one holding the `webhook_lease`
 * row takes and posts. In each loop pass, take() reads new events through an EventStream and
 * inserts them into `webhook_delivery` before committing the cursor. dispatch() then starts due
 * rows as signed libcurl posts, and collect() sorts the finished ones: successes are batched in
 * `done_` and written by flush_done(), and failures get a backoff time or are given up at the
 * maximum age. housekeeping() prunes delivered and outbox rows the cursors have passed.
 */
#include "hooks/deliverer.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include <unistd.h>

#include "base/clock.h"
#include "base/random.h"
#include "base/text.h"
#include "events/event_stream.h"
#include "hooks/signature.h"
#include "hooks/webhook_store.h"
#include "store/db.h"
#include "store/log.h"

namespace zovezeri {
namespace {

// Passed to EventStream::poll as its per-source limit, so one take() reads at most 500 new rows
// from `receive` and 500 from `event_outbox`.
constexpr size_t kTakeRows = 500;             // new rows per source and read
// Once the VALUES text passes this size, it is written and a new statement begins, so one
// statement can exceed it by one row.
constexpr size_t kInsertBytes = 1000000;      // one insert of taken events, at most
// Row limit for each pruning delete; a larger backlog is cleared over several housekeeping passes.
constexpr int kPruneRows = 10000;

// Write callback that claims every byte, so libcurl drops response bodies without reporting a
// write error.
size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

// curl_global_init must run once per process even if several deliverers are built.
std::once_flag g_curl_once;

}  // namespace

// One running delivery: everything the thread owns.
class WebhookDeliverer::Run {
 public:
  Run(WebhookDeliverer& d, Db& db, Clock& clock)
      : d_(d), db_(db), clock_(clock), stream_(db, d.opt_.consumer, d.opt_.margin),
        key_(webhook_key(d.cfg_.webhooksecret)), rng_(static_cast<uint64_t>(random_id())) {
    multi_ = curl_multi_init();
    // Caps libcurl's connections at the number of posts that may be in flight.
    curl_multi_setopt(multi_, CURLMOPT_MAX_TOTAL_CONNECTIONS, static_cast<long>(d.opt_.max_in_flight));
  }
  // Posts still running are abandoned; their rows stay at state 0 and are dispatched again by
  // whoever leads next. Handles are removed from the multi handle before it is cleaned up.
  ~Run() {
    for (auto& [easy, post] : flight_) {
      curl_multi_remove_handle(multi_, easy);
      curl_easy_cleanup(easy);
      curl_slist_free_all(post->headers);
    }
    curl_multi_cleanup(multi_);
  }
  CURLM* multi() { return multi_; }

  void loop() {
    using std::chrono::steady_clock;
    // Starts at the epoch so the first leading pass takes events at once.
    steady_clock::time_point polled{};
    while (!d_.stopping_) {
      const int32_t now = clock_.now();
      if (steady_clock::now() >= lease_check_) renew_lease();
      // Leadership is judged by the local deadline, so a failed renewal keeps this instance
      // leading until that deadline passes.
      const bool lead = steady_clock::now() < lease_valid_;
      if (lead != d_.leader) note_leader(lead);
      if (now >= urls_at_) refresh_urls(now);
      if (lead && steady_clock::now() - polled >= std::chrono::milliseconds(d_.opt_.poll_ms)) {
        polled = steady_clock::now();
        take(now);
      }
      // Dispatching only when at most half the slots are busy batches the queries: with
      // max_in_flight 8, new posts start only once 4 or fewer run.
      if (lead && flight_.size() <= d_.opt_.max_in_flight / 2) {
        flush_done();
        dispatch(now);
      }
      int running = 0;
      curl_multi_perform(multi_, &running);
      collect(clock_.now());
      // With nothing in flight no dispatch may come soon, so deliveries are written now.
      if (flight_.empty()) flush_done();
      if (lead && now >= house_at_) housekeeping(now);
      // Waits for socket activity: poll_ms when idle, 10 ms while posts run. stop() ends the wait
      // early through curl_multi_wakeup.
      curl_multi_poll(multi_, nullptr, 0, flight_.empty() ? d_.opt_.poll_ms : 10, nullptr);
    }
    flush_done();
    // Given up at once, so that another zovezeri-api takes over now.
    if (d_.leader) {
      // The holder condition releases the lease only if this instance still holds it.
      db_.db_query("update webhook_lease set until=0 where name='webhooks' and holder='%s'",
                   db_.esc(holder_).c_str());
      d_.leader = false;
    }
  }

 private:
  // Takes or renews the lease: it is ours when nobody holds it, when it
  // is ours already, or when its holder let it run out (by the database's
  // clock). Counted from before the statement, so that a slow answer
  // cannot make it look longer than it is; a failed renewal leaves the
  // lease held locally until then.
  void renew_lease() {
    using std::chrono::steady_clock;
    const steady_clock::time_point asked = steady_clock::now();
    // The floor of 3 keeps the check interval at least 1 s and the local lease at least 2 s.
    const int32_t ttl = std::max<int32_t>(d_.opt_.lease_seconds, 3);
    // With ttl 30 the lease is renewed every 10 s, so two renewals can fail before the local lease
    // (29 s) ends.
    lease_check_ = asked + std::chrono::seconds(ttl) / 3;
    const std::string me = db_.esc(holder_);
    // MySQL applies these assignments left to right, so `until` is extended only when `holder`, as
    // just set, names this instance. A failed statement leaves lease_valid_ as it was.
    if (db_.db_query("insert into webhook_lease (name,holder,until) values ('webhooks','%s',"
                     "unix_timestamp()+%d) on duplicate key update holder=if(holder='%s' or "
                     "until<unix_timestamp(),values(holder),holder),until=if(holder='%s',"
                     "values(until),until)",
                     me.c_str(), ttl, me.c_str(), me.c_str()) != 0)
      return;
    DbResult r = db_.db_query_store_result(
        "select holder from webhook_lease where name='webhooks'");
    MYSQL_ROW row = r ? mysql_fetch_row(r.get()) : nullptr;
    // No answer leaves the previous local lease in force.
    if (row == nullptr) return;
    holder_seen_ = col(row, 0);
    // Held locally one second less than in the database.
    lease_valid_ = holder_seen_ == holder_ ? asked + std::chrono::seconds(ttl - 1)
                                           : steady_clock::time_point{};
  }

  void note_leader(bool lead) {
    d_.leader = lead;
    if (lead) {
      WriteToLog("web-hooks: this zovezeri-api delivers (%s)", holder_.c_str());
      // refresh_urls then runs in this same pass, since `now` is never below 0.
      urls_at_ = 0;  // read the URLs and the kept cursors afresh
      stream_.open();
    } else {
      // holder_seen_ is empty when no lease row has been read yet.
      WriteToLog("web-hooks: %s delivers; this zovezeri-api (%s) waits",
                 holder_seen_.empty() ? "another zovezeri-api" : holder_seen_.c_str(),
                 holder_.c_str());
    }
  }

  // One post and its row data. libcurl reads `body` in place, so a Post must outlive its easy
  // handle; `headers` is freed when the handle is.
  struct Post {
    std::string event_id;
    int url_kind = 0;
    std::string body;
    int64_t created = 0;
    int attempts = 0;
    curl_slist* headers = nullptr;
  };

  // The URLs in `system`; a URL that answered 410 is forgotten once
  // `system` holds another.
  void refresh_urls(int32_t now) {
    // Scheduled before the query, so a failed read waits a full interval too.
    urls_at_ = now + d_.opt_.url_refresh;
    DbResult r = db_.db_query_store_result(
        "select json_recv_url,json_send_url from `system` order by id limit 1");
    if (!r) return;  // the URLs known before stay
    MYSQL_ROW row = mysql_fetch_row(r.get());
    // Without a `system` row both URLs are empty, and take() stores no events.
    url_[0] = row != nullptr ? std::string(trim_blanks(col(row, 0))) : "";
    url_[1] = row != nullptr ? std::string(trim_blanks(col(row, 1))) : "";
    r.reset();
    // If this read fails, the gone URLs known before stay.
    DbResult g = db_.db_query_store_result("select url_kind,url from webhook_gone");
    if (!g) return;
    gone_[0].clear();
    gone_[1].clear();
    while (MYSQL_ROW gr = mysql_fetch_row(g.get())) {
      // Any nonzero kind counts as the send URL; with several rows of one kind, the last one read
      // wins.
      const int k = col_int(gr, 0) == 0 ? 0 : 1;
      gone_[k] = col(gr, 1);
    }
    g.reset();
    for (int k = 0; k < 2; ++k) {
      // The URL now configured differs from the one that answered 410, or is now empty. gone_ is
      // cleared only if the delete succeeded; otherwise it is retried at the next refresh.
      if (!gone_[k].empty() && gone_[k] != url_[k]) {
        WriteToLog("web-hook URL %s changed: posts start again", kind_name(k));
        if (db_.db_query("delete from webhook_gone where url_kind=%d", k) == 0) gone_[k].clear();
      }
    }
    urls_known_ = true;
  }

  static const char* kind_name(int k) { return k == 0 ? "json_recv_url" : "json_send_url"; }
  bool usable(int k) const { return !url_[k].empty() && gone_[k].empty(); }

  // New events into `webhook_delivery`, then the kept cursor.
  void take(int32_t now) {
    // Nothing is taken before the URLs are read once; otherwise events would be dropped as having
    // nobody to tell, and the cursor committed past them.
    if (!urls_known_) return;
    std::vector<Event> events;
    if (!stream_.poll(now, kTakeRows, &events)) {
      // Events read in this call are dropped, and the reopened cursors read them again.
      stream_.open();  // read again from the kept marks
      return;
    }
    std::string values;
    auto flush = [&]() {
      if (values.empty()) return true;
      const bool ok =
          db_.db_query("insert ignore into webhook_delivery (event_id,stream,source_id,url_kind,"
                       "payload,created,next_at) values %s",
                       values.c_str()) == 0;
      values.clear();
      return ok;
    };
    for (const Event& e : events) {
      const int k = e.received_sms ? 0 : 1;
      // Such an event is still passed by commit(), so it is not announced even if a URL is set
      // later.
      if (url_[k].empty()) continue;  // nobody to tell
      // `insert ignore` skips event ids already stored, which is how rows read again after open()
      // or a restart are recognised.
      values += strprintf("%s('%s','%s',%lld,%d,'%s',%d,%d)", values.empty() ? "" : ",",
                          db_.esc(e.id).c_str(), e.stream.c_str(),
                          static_cast<long long>(e.source_id), k, db_.esc(e.payload).c_str(), now,
                          now);
      // After a failed insert the cursor is not committed; batches already inserted are read again
      // and ignored.
      if (values.size() > kInsertBytes && !flush()) {
        stream_.open();
        return;
      }
    }
    if (!flush()) {
      stream_.open();
      return;
    }
    // Runs only after every batch is stored; a failed commit just means the rows are read and
    // ignored again.
    stream_.commit(now);
  }

  // Starts the due events, as many as there are free places.
  void dispatch(int32_t now) {
    const size_t free = d_.opt_.max_in_flight - flight_.size();
    std::string kinds;
    // Lists the kinds that may be posted, e.g. "1" when only the send URL is set and has not
    // answered 410.
    for (int k = 0; k < 2; ++k)
      if (usable(k)) kinds += std::string(kinds.empty() ? "" : ",") + std::to_string(k);
    if (free == 0 || kinds.empty()) return;
    // In-flight ids are excluded so a post still running is not started a second time.
    std::string busy;
    for (const auto& [easy, post] : flight_)
      busy += (busy.empty() ? "'" : ",'") + db_.esc(post->event_id) + "'";
    DbResult r = db_.db_query_store_result(
        "select event_id,url_kind,payload,created,attempts from webhook_delivery where state=0 "
        "and next_at<=%d and url_kind in (%s)%s%s%s order by next_at limit %zu",
        now, kinds.c_str(), busy.empty() ? "" : " and event_id not in (", busy.c_str(),
        busy.empty() ? "" : ")", free);
    if (!r) return;
    while (MYSQL_ROW row = mysql_fetch_row(r.get())) {
      const unsigned long* len = mysql_fetch_lengths(r.get());
      auto post = std::make_unique<Post>();
      post->event_id = col(row, 0);
      post->url_kind = col_int(row, 1) == 0 ? 0 : 1;
      // The length is used so the payload is copied whole even if it holds NUL bytes.
      post->body.assign(col(row, 2), len[2]);
      post->created = strtoll(col(row, 3), nullptr, 10);
      post->attempts = col_int(row, 4);
      start_post(std::move(post));
    }
  }

  void start_post(std::unique_ptr<Post> post) {
    CURL* easy = curl_easy_init();
    // The post is dropped and its row stays waiting, so the next dispatch picks it again.
    if (easy == nullptr) return;
    // Wall-clock seconds, signed together with the event id and the body.
    const int64_t ts = static_cast<int64_t>(time(nullptr));
    const std::string sig = webhook_signature(key_, post->event_id, ts, post->body);
    for (const std::string& h :
         {std::string("Content-Type: application/json"), "webhook-id: " + post->event_id,
          "webhook-timestamp: " + std::to_string(ts), "webhook-signature: " + sig,
          std::string("Expect:")})
      post->headers = curl_slist_append(post->headers, h.c_str());
    curl_easy_setopt(easy, CURLOPT_URL, url_[post->url_kind].c_str());
    // Only http and https URLs can be fetched, whatever `system` holds.
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, post->headers);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, post->body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post->body.size()));
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, d_.opt_.timeout_ms);
    // Keeps libcurl from using signals, which this worker thread does not own.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, "zovezeri-api web-hooks");
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discard);
    curl_multi_add_handle(multi_, easy);
    flight_[easy] = std::move(post);
  }

  // The finished posts: delivered ones in one statement, the others each
  // with its next time.
  void collect(int32_t now) {
    int msgs = 0;
    while (CURLMsg* m = curl_multi_info_read(multi_, &msgs)) {
      if (m->msg != CURLMSG_DONE) continue;
      CURL* easy = m->easy_handle;
      long status = 0;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
      const CURLcode code = m->data.result;
      std::unique_ptr<Post> post = std::move(flight_[easy]);
      flight_.erase(easy);
      curl_multi_remove_handle(multi_, easy);
      curl_easy_cleanup(easy);
      curl_slist_free_all(post->headers);
      // Only a 2xx answer counts; redirects are not followed, so 3xx goes to failed() as well.
      if (code == CURLE_OK && status >= 200 && status < 300) {
        done_ += (done_.empty() ? "'" : ",'") + db_.esc(post->event_id) + "'";
        ++d_.delivered;
      } else {
        // A transport error is recorded with status 0 and libcurl's message.
        failed(*post, now, code == CURLE_OK ? status : 0,
               code == CURLE_OK ? strprintf("HTTP %ld", status) : curl_easy_strerror(code));
      }
    }
  }

  // Writes the deliveries collected since the last write, in one statement.
  // Runs before every dispatch: an event delivered but not yet written still
  // reads as waiting.
  void flush_done() {
    if (done_.empty()) return;
    db_.db_query("update webhook_delivery set state=1,attempts=attempts+1,last_status=200 "
                 "where event_id in (%s)",
                 done_.c_str());
    done_.clear();
  }

  void failed(const Post& post, int32_t now, long status, const std::string& why) {
    const int attempts = post.attempts + 1;
    // The option is in seconds, the config value in hours: webhookmaxage 24 gives 86400 s after
    // `created`.
    const int64_t max_age = d_.opt_.max_age_seconds > 0 ? d_.opt_.max_age_seconds
                                                        : int64_t{d_.cfg_.webhookmaxage} * 3600;
    const int64_t deadline = post.created + max_age;
    // The row still gets a retry time, but dispatch() skips its kind until the URL changes.
    if (status == 410) {
      // The receiver says the URL is gone for good: no more posts to it.
      const std::string& url = url_[post.url_kind];
      WriteToLog("web-hook URL %s answered 410 Gone: no posts to it until it changes",
                 kind_name(post.url_kind));
      db_.db_query("insert into webhook_gone (url_kind,url,since) values (%d,'%s',%d) on "
                   "duplicate key update url=values(url),since=values(since)",
                   post.url_kind, db_.esc(url).c_str(), now);
      gone_[post.url_kind] = url;
    }
    if (now >= deadline) {
      ++d_.given_up;
      WriteToLog("web-hook %s given up after %d attempts: %s", post.event_id.c_str(), attempts,
                 why.c_str());
      // The `state=0` condition leaves a row already marked otherwise untouched.
      db_.db_query("update webhook_delivery set state=2,attempts=%d,last_status=%ld,"
                   "last_error='%s' where event_id='%s' and state=0",
                   attempts, status, db_.esc(why.substr(0, 255)).c_str(),
                   db_.esc(post.event_id).c_str());
      return;
    }
    ++d_.retried;
    // 5 s, 10 s, 20 s ... at most max_retry; a random point in the second
    // half of the wait, so that events that failed together spread out.
    int64_t wait = d_.opt_.first_retry;
    for (int i = 1; i < attempts && wait < d_.opt_.max_retry; ++i) wait *= 2;
    wait = std::min<int64_t>(wait, d_.opt_.max_retry);
    wait = wait / 2 + static_cast<int64_t>(rng_() % static_cast<uint64_t>(wait / 2 + 1));
    // At least 1 s away and never past the deadline, so the last try falls at the deadline and its
    // failure gives up.
    const int64_t next = std::min<int64_t>(now + std::max<int64_t>(wait, 1), deadline);
    db_.db_query("update webhook_delivery set attempts=%d,next_at=%lld,last_status=%ld,"
                 "last_error='%s' where event_id='%s' and state=0",
                 attempts, static_cast<long long>(next), status,
                 db_.esc(why.substr(0, 255)).c_str(), db_.esc(post.event_id).c_str());
  }

  // The oldest waiting event's age; delivered rows the cursors have passed,
  // and outbox rows every consumer has passed, are removed.
  void housekeeping(int32_t now) {
    house_at_ = now + d_.opt_.housekeeping;
    DbResult r =
        db_.db_query_store_result("select min(created) from webhook_delivery where state=0");
    MYSQL_ROW row = r ? mysql_fetch_row(r.get()) : nullptr;
    if (row != nullptr) {
      // A NULL minimum means nothing waits, so the gauge reads 0.
      d_.oldest_undelivered = row[0] != nullptr ? now - strtoll(row[0], nullptr, 10) : 0;
    }
    r.reset();
    // Without the kept cursors, the low-water marks are unknown and nothing is pruned by them.
    if (!stream_.is_open()) return;
    for (const char* s : {kReceiveStream, kOutboxStream}) {
      // Only delivered rows at or below the low-water mark go. Rows above it stay so that a reread
      // event still meets its id and is ignored; given-up rows are kept.
      db_.db_query("delete from webhook_delivery where state=1 and stream='%s' and "
                   "source_id<=%lld limit %d",
                   s, static_cast<long long>(stream_.low_water(s)), kPruneRows);
    }
    // Outbox rows are removed only below the smallest low-water mark of all consumers; with no
    // cursor rows, coalesce gives 0 and nothing goes.
    db_.db_query("delete from event_outbox where id<=(select coalesce(min(low_water),0) from "
                 "event_cursor where stream='%s') limit %d",
                 kOutboxStream, kPruneRows);
  }

  WebhookDeliverer& d_;
  Db& db_;
  Clock& clock_;
  EventStream stream_;
  const std::string key_;
  std::mt19937_64 rng_;
  CURLM* multi_ = nullptr;
  // Owns every running post, keyed by its easy handle, from start_post until collect or the
  // destructor.
  std::map<CURL*, std::unique_ptr<Post>> flight_;
  std::string done_;  // delivered, not yet written: quoted ids
  std::string url_[2];   // 0 json_recv_url, 1 json_send_url
  std::string gone_[2];  // the URL that answered 410, per kind
  bool urls_known_ = false;
  // 0 makes the first refresh due at once.
  int32_t urls_at_ = 0;
  int32_t house_at_ = 0;
  // This delivery's name in `webhook_lease`.
  const std::string holder_ = d_.opt_.holder.empty() ? lease_holder() : d_.opt_.holder;
  std::string holder_seen_;
  std::chrono::steady_clock::time_point lease_check_{};
  std::chrono::steady_clock::time_point lease_valid_{};

  // Host name (at most 40 characters), process id and a random number. The random part gives a
  // restarted process a different name even with the same pid.
  static std::string lease_holder() {
    char host[64] = "";
    // One byte is held back because gethostname need not terminate a truncated name.
    gethostname(host, sizeof host - 1);
    return strprintf("%.40s:%d:%08x", host, static_cast<int>(getpid()),
                     static_cast<unsigned>(random_id()));
  }
};

WebhookDeliverer::WebhookDeliverer(const Config& cfg, WebhookOptions opt)
    : cfg_(cfg), opt_(std::move(opt)) {
  std::call_once(g_curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

WebhookDeliverer::~WebhookDeliverer() { stop(); }

void WebhookDeliverer::start() {
  // A second start() while the thread runs does nothing.
  if (thread_.joinable()) return;
  if (!cfg_.native_webhooks()) {
    // The server still starts the web interface's script for each event:
    // posting them too would announce every event twice.
    WriteToLog("web-hooks: $webhooks is not 'native'; the web interface's send_json.php "
               "announces the events, nothing is posted from here");
    return;
  }
  // Reset so that start() after stop() runs again.
  stopping_ = false;
  thread_ = std::thread([this] { run(); });
}

void WebhookDeliverer::stop() {
  stopping_ = true;
  {
    // The lock keeps run() from clearing wake_ while it is used here.
    std::lock_guard<std::mutex> lock(wake_mu_);
    if (wake_ != nullptr) curl_multi_wakeup(static_cast<CURLM*>(wake_));
  }
  if (thread_.joinable()) thread_.join();
}

void WebhookDeliverer::run() {
  RealClock clock;
  Db db(cfg_, clock);
  // If this returns false, the thread ends without delivering.
  if (!db.db_init_until(stopping_)) return;
  Run r(*this, db, clock);
  {
    std::lock_guard<std::mutex> lock(wake_mu_);
    // Published so that stop() can interrupt curl_multi_poll.
    wake_ = r.multi();
  }
  r.loop();
  // Cleared while `r` and its multi handle still live (the lock is released before `r` is
  // destroyed), so stop() never wakes a freed handle.
  std::lock_guard<std::mutex> lock(wake_mu_);
  wake_ = nullptr;
}

// Prometheus text format; each counter is read with one atomic load.
std::string WebhookDeliverer::metrics_text() const {
  return strprintf(
      "# HELP zovezeri_api_webhooks_delivered_total Web-hook events delivered (a 2xx answer).\n"
      "# TYPE zovezeri_api_webhooks_delivered_total counter\n"
      "zovezeri_api_webhooks_delivered_total %llu\n"
      "# HELP zovezeri_api_webhooks_retried_total Web-hook attempts that failed and wait for "
      "another.\n"
      "# TYPE zovezeri_api_webhooks_retried_total counter\n"
      "zovezeri_api_webhooks_retried_total %llu\n"
      "# HELP zovezeri_api_webhooks_given_up_total Web-hook events given up after the maximum "
      "age.\n"
      "# TYPE zovezeri_api_webhooks_given_up_total counter\n"
      "zovezeri_api_webhooks_given_up_total %llu\n"
      "# HELP zovezeri_api_webhooks_oldest_undelivered_seconds Age of the oldest web-hook event "
      "not yet delivered (0 when none waits).\n"
      "# TYPE zovezeri_api_webhooks_oldest_undelivered_seconds gauge\n"
      "zovezeri_api_webhooks_oldest_undelivered_seconds %lld\n"
      "# HELP zovezeri_api_webhooks_lease_held 1 while this zovezeri-api holds the delivery "
      "lease (only the holder posts).\n"
      "# TYPE zovezeri_api_webhooks_lease_held gauge\n"
      "zovezeri_api_webhooks_lease_held %d\n",
      static_cast<unsigned long long>(delivered.load()),
      static_cast<unsigned long long>(retried.load()),
      static_cast<unsigned long long>(given_up.load()),
      static_cast<long long>(oldest_undelivered.load()), leader.load() ? 1 : 0);
}

}  // namespace zovezeri
