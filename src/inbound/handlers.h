// Reports from the lines: received SMS, delivery reports, USSD
// notifications, call records and radio status reports.
#pragma once

#include "base/datagram.h"

namespace zovezeri {

struct Worker;

void do_recv(Worker& w, const Datagram& d);
void do_deliver(Worker& w, const Datagram& d);
void do_ussn(Worker& w, const Datagram& d);
void do_record(Worker& w, const Datagram& d);

}  // namespace zovezeri
