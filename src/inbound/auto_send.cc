#include "inbound/auto_send.h"

#include "core/worker.h"

namespace zovezeri {

int auto_send_init(Worker&) { return 0; }
void change_auto(Worker&, auto_send_t&) {}

}  // namespace zovezeri
