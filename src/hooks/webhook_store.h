// The web-hook deliveries as the operator and the application see them:
// the events given up (every attempt failed for `$webhookmaxage` hours),
// and sending one of them again. Used by zovezeri_ctl and by the API's
// routes, each on its own connection (a raw Connector/C handle, so the
// command tool's connection serves too).
#pragma once

#include <mysql.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace zovezeri {

// The `webhook_delivery` states.
enum WebhookState { kWebhookWaiting = 0, kWebhookDelivered = 1, kWebhookGivenUp = 2 };

// The given-up events, oldest first, at most `limit`, as a JSON array:
// [{"id","type","url","attempts","first_taken","last_status","last_error",
//   "payload"}]; "url" is "recv" (json_recv_url) or "send" (json_send_url),
// "first_taken" Unix time, "payload" the body that was posted. Empty on a
// database error (with `*why`).
std::string webhooks_failed_json(MYSQL* db, size_t limit, std::string* why = nullptr);

// Sends a given-up event again: it waits once more, due at once, with a
// new `$webhookmaxage` from `now`. False when no given-up event has that id
// (or the database refused; then `*why` says so).
bool webhook_resend(MYSQL* db, const std::string& event_id, int64_t now,
                    std::string* why = nullptr);

}  // namespace zovezeri
