// Posts the event stream to the application's web-hook URLs: every received
// SMS to `system`.json_recv_url, every result and delivery report to
// json_send_url, signed as Standard Webhooks do with `$webhooksecret`.
//
// At least once, never skipped: an event is first stored in
// `webhook_delivery` (and only then does the stream's kept cursor move), so
// a restart of either program, or of the receiver, loses none. An attempt
// counts as delivered on a 2xx answer within 10 seconds; any other answer,
// a time-out or a connection refused waits (5 s, doubling, at most an hour,
// with jitter: a random point in the second half of the wait) and is tried
// again, until the event is `$webhookmaxage` hours old: then it is given up
// (listed by zovezeri_ctl hooks and GET /v1/webhooks/failed, and can be
// sent again). A 410 Gone stops the posts to that URL until `system` holds
// another one; the events wait meanwhile. An event whose URL is empty when
// it is taken is not announced (as the web interface's script did nothing).
// A kill between a 2xx and its write sends that event again, with the same
// `webhook-id`.
//
// Threads: start() runs the delivery on a thread of its own, with its own
// database connection and libcurl multi handle (only with
// $webhooks='native': otherwise the server's send_json.php announces the
// events, and start() says so in the log and does nothing); stop() ends it
// and waits, also while the database is still being waited for.
//
// Several zovezeri-api on one database: only the holder of the lease
// (`webhook_lease`, judged by the database's clock) takes and posts events;
// the others wait and take it over when it is not renewed within
// `lease_seconds` (a stopped holder gives it up at once). A holder that
// cannot renew stops posting before its lease can have ended. zovezeri-api
// holds it as its host and port, so that a restart after a crash goes on
// at once instead of waiting for its own old lease.
// The counters may be read from any thread (metrics_text).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "base/config.h"

namespace zovezeri {

struct WebhookOptions {
  std::string consumer = "webhooks";  // its name in `event_cursor`
  size_t max_in_flight = 32;          // posts at once
  long timeout_ms = 10000;            // one attempt
  int32_t first_retry = 5;            // seconds; doubled at each failure
  int32_t max_retry = 3600;           // the longest wait between attempts
  int32_t margin = 60;                // seconds a hole in the row ids stays open
  int poll_ms = 100;                  // between reads of the stream
  int32_t url_refresh = 2;            // seconds between reads of the URLs
  int64_t max_age_seconds = 0;        // 0: `$webhookmaxage` hours
  int32_t housekeeping = 5;           // seconds between the oldest's age and pruning
  int32_t lease_seconds = 30;         // the delivery lease; renewed every third of it
  std::string holder;                 // its name in the lease; "": host, process, random
};

class WebhookDeliverer {
 public:
  explicit WebhookDeliverer(const Config& cfg, WebhookOptions opt = {});
  ~WebhookDeliverer();
  WebhookDeliverer(const WebhookDeliverer&) = delete;
  WebhookDeliverer& operator=(const WebhookDeliverer&) = delete;

  void start();
  void stop();

  // zovezeri_api_webhooks_delivered_total, _retried_total, _given_up_total,
  // _oldest_undelivered_seconds and _lease_held, in the metrics page's
  // text format.
  std::string metrics_text() const;

  std::atomic<uint64_t> delivered{0};
  std::atomic<uint64_t> retried{0};
  std::atomic<uint64_t> given_up{0};
  std::atomic<int64_t> oldest_undelivered{0};  // seconds; 0 when none waits
  std::atomic<bool> leader{false};              // holds the delivery lease

 private:
  class Run;
  void run();

  const Config cfg_;
  const WebhookOptions opt_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::mutex wake_mu_;
  void* wake_ = nullptr;  // the running multi handle, for curl_multi_wakeup
};

}  // namespace zovezeri
