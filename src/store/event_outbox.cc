/*
 * Builds the insert-select that adds one event_outbox row for a finished sends row, with its kind
 * chosen in SQL from that row.
 */
#include "store/event_outbox.h"

#include "base/text.h"

namespace zovezeri {

std::string outbox_insert_sql(int sends_id) {
  // The id is an int formatted with %d, so it goes into the statement without escaping.
  return strprintf(
      "insert into event_outbox (kind,row_id) select if(received=1,%d,if(`over`=1,%d,%d)),id "
      "from sends where id=%d and (received=1 or `over`=1 or error_no is not null)",
      kOutboxDelivered, kOutboxSent, kOutboxFailed, sends_id);
}

}  // namespace zovezeri
