#include "core/worker.h"
#include "inbound/handlers.h"

namespace zovezeri {

void do_record(Worker&, const Datagram&) {}

}  // namespace zovezeri
