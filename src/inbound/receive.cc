#include "core/worker.h"
#include "inbound/handlers.h"

namespace zovezeri {

void do_recv(Worker&, const Datagram&) {}

}  // namespace zovezeri
