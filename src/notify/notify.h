// Notifications to the web interface's scripts: mail (send_mail.php), HTTP
// forwarding (dopost.php) and the JSON web-hook (send_json.php); the
// forwarding of received SMS; and the periodic reports about lines that
// stopped registering, lost the GSM network or ran out of time.
#pragma once

#include <cstdint>
#include <string>

namespace zovezeri {

struct Worker;

// Report settings, loaded from `system` by report_init.
struct ReportSettings {
  int32_t last_check = 0;
  int gsm_logout_enable = 0;
  int gsm_logout_limit = 0;  // seconds
  int reg_logout_enable = 0;
  int reg_logout_limit = 0;  // seconds
  int remain_timeout_enable = 0;
  int forward_sms_enable = 0;
  char report_mail[64] = "";
};

// A null text counts as missing: the runner then starts nothing.
int send_mail(Worker& w, const char* recipient, const char* subject, const char* body);
int send_http(Worker& w, const char* url, const char* name, const char* srcnum, const char* text);
int send_json(Worker& w, const char* kind, int id);
// Stores a change of a destination's `sends` row (`update`, a statement)
// and announces it: with native web-hooks the outbox row is written in the
// same transaction, so no stop between the two can lose the event;
// otherwise send_json.php is started once the update is stored. False when
// the change was not stored (or may not have been): nothing was announced.
bool store_sends_change(Worker& w, int sends_id, const std::string& update);
int check_email_forward_sms(Worker& w, int32_t line_id, const char* name, const char* srcnum,
                            const char* text);
int report_init(Worker& w);
int report_check(Worker& w, int force);
void send_json_init(Worker& w);

}  // namespace zovezeri
