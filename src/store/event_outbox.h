// The `event_outbox` rows: with native web-hooks the server writes one
// right after it stores a destination's result or a delivery report, and
// the event stream of zovezeri-api reads them.
#pragma once

#include <string>

namespace zovezeri {

enum OutboxKind { kOutboxSent = 1, kOutboxFailed = 2, kOutboxDelivered = 3 };

// The one short insert that announces `sends` row `sends_id`, its kind read
// from the row as the update before it left it: delivered (received=1),
// else sent (`over`=1), else failed (an error number). A row in none of
// these states (or none at all) adds nothing.
std::string outbox_insert_sql(int sends_id);

}  // namespace zovezeri
