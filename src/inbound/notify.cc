/*
 * The notification calls do nothing here: the mail, HTTP, JSON, forwarding and report-setup calls
 * return 0, report_check returns -1, and send_json_init returns nothing.
 */
#include "inbound/notify.h"

#include "core/worker.h"

namespace zovezeri {

int send_mail(Worker&, const char*, const char*, const char*) { return 0; }
int send_http(Worker&, const char*, const char*, const char*, const char*) { return 0; }
int send_json(Worker&, const char*, int) { return 0; }
int check_email_forward_sms(Worker&, int32_t, const char*, const char*, const char*) { return 0; }
int report_init(Worker&) { return 0; }
int report_check(Worker&, int) { return -1; }
void send_json_init(Worker&) {}

}  // namespace zovezeri
