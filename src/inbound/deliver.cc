#include "core/worker.h"
#include "inbound/handlers.h"

namespace zovezeri {

void do_deliver(Worker&, const Datagram&) {}
void do_ussn(Worker&, const Datagram&) {}

}  // namespace zovezeri
