// The kinds of the `event_outbox` rows: the server writes them (with native
// web-hooks) right after it stores a destination's result or a delivery
// report, and the event stream of zovezeri-api reads them.
#pragma once

namespace zovezeri {

enum OutboxKind { kOutboxSent = 1, kOutboxFailed = 2, kOutboxDelivered = 3 };

}  // namespace zovezeri
