#include "notify/notify.h"

#include <climits>
#include <cstring>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>

#include "core/worker.h"
#include "store/event_outbox.h"
#include "store/log.h"

namespace zovezeri {
namespace {

// Minutes from a settings column as seconds, kept within an int.
int minutes_to_seconds(int minutes) {
  const int64_t s = static_cast<int64_t>(minutes) * 60;
  if (s > INT_MAX) return INT_MAX;
  if (s < INT_MIN) return INT_MIN;
  return static_cast<int>(s);
}

// `text` with a backslash before every double quote (and before every
// backslash when `backslashes` is set): the operator's console shows each
// command as it would read between double quotes.
std::string quoted(const char* text, bool backslashes) {
  std::string out = "\"";
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p == '"' || (backslashes && *p == '\\')) out += '\\';
    out += *p;
  }
  out += '"';
  return out;
}

// One of the three outage reports. Names are collected into a body of at
// most 100 names; a full body is mailed at once and a fresh one begun.
class ReportMail {
 public:
  ReportMail(Worker& w, const char* subject, std::string header)
      : w_(w), subject_(subject), header_(std::move(header)), body_(header_) {}

  void add(ka_line* l) {
    if (count_ > 0) body_ += ',';
    body_ += l->name;
    if (++count_ == 100) flush();
  }

  // Mails what is left.
  void flush() {
    if (count_ == 0) return;
    body_ += '.';
    send_mail(w_, w_.report.report_mail, subject_, body_.c_str());
    count_ = 0;
    body_ = header_;
  }

 private:
  Worker& w_;
  const char* subject_;
  std::string header_;
  std::string body_;
  int count_ = 0;
};

// True when `since` (a time that is not 0) plus `limit` lies before `now`.
bool overdue(int32_t since, int limit, int32_t now) {
  return since != 0 && static_cast<int64_t>(since) + limit < now;
}

// A line that now serves another live instance (it moved there) is that
// instance's to report; its silence here is no outage.
bool held_by_live_other(Worker& w, const ka_line* l) {
  const std::string mine = w.cluster.not_live_other("instance", w.clock.now());
  DbResult r =
      w.db.db_query_store_result("select not (%s) from mivo where id=%d", mine.c_str(), l->id);
  MYSQL_ROW row = db_fetch_row(r);
  return row != nullptr && col_int(row, 0) == 1;
}

}  // namespace

// The scripts are started without a shell: each text is one element of the
// argument vector and reaches the script exactly as given here. The command
// line the operator sees on standard error is only a picture of that call.

int send_mail(Worker& w, const char* recipient, const char* subject, const char* body) {
  if (recipient != nullptr && subject != nullptr && body != nullptr) {
    const std::string cmd = std::string("php send_mail.php ") + quoted(recipient, false) + " " +
                            quoted(subject, false) + " " + quoted(body, true) + " &";
    fprintf(stderr, "%s\n", cmd.c_str());
    w.scripts.spawn({"php", "send_mail.php", recipient, subject, body}, nullptr);
  }
  fprintf(stderr, "send mail ok\n");
  return 0;
}

int send_http(Worker& w, const char* url, const char* name, const char* srcnum,
              const char* text) {
  if (url != nullptr && name != nullptr && srcnum != nullptr && text != nullptr) {
    append_date_to_dopost();
    WriteToLog("do forward SMS");
    const std::string cmd = std::string("php dopost.php ") + quoted(url, false) + " " +
                            quoted(name, false) + " " + quoted(srcnum, false) + " " +
                            quoted(text, false) + "  >> dopost.log 2>&1 &";
    fprintf(stderr, "%s\n", cmd.c_str());
    w.scripts.spawn({"php", "dopost.php", url, name, srcnum, text}, kScriptLog);
  }
  fprintf(stderr, "send http system ok\n");
  return 0;
}

bool store_sends_change(Worker& w, int sends_id, const std::string& update) {
  // zovezeri-api posts the web-hooks and sends the SMPP receipts: the
  // result or delivery report gets one short outbox row, its kind read from
  // the row as the update left it, committed with the update or not at all.
  const bool outbox = w.cfg.native_webhooks() || w.cfg.smppport != 0;
  if (outbox ? w.db.db_transaction({update, outbox_insert_sql(sends_id)}) != 0
             : w.db.db_query("%s", update.c_str()) != 0)
    return false;
  send_json(w, "send", sends_id);
  return true;
}

int send_json(Worker& w, const char* kind, int id) {
  // With native web-hooks no script starts: zovezeri-api posts them (a
  // received SMS is its `receive` row already; a destination's change wrote
  // its outbox row with it, in store_sends_change).
  if (w.cfg.native_webhooks()) return 0;
  if (kind != nullptr && kind[0] != '\0' && id != 0) {
    append_date_to_dopost();
    WriteToLog("do send_json");
    const std::string sid = std::to_string(id);
    fprintf(stderr, "php send_json.php \"%s\" \"%s\" >> dopost.log 2>&1 &\n", kind, sid.c_str());
    w.scripts.spawn({"php", "send_json.php", kind, sid}, kScriptLog);
  }
  fprintf(stderr, "send json system ok\n");
  return 0;
}

int check_email_forward_sms(Worker& w, int32_t line_id, const char* name, const char* srcnum,
                            const char* text) {
  if (name == nullptr || srcnum == nullptr || text == nullptr) return 0;
  const std::string subject = std::string("MiVO(") + name + ") received a SMS.";
  DbResult r = w.db.db_query_store_result(
      "select report_mail,fwd_mail_enable,report_http,fwd_http_enable,num from mivo where id=%d",
      line_id);
  MYSQL_ROW row = db_fetch_row(r);
  if (row == nullptr) return 0;
  if (col_int(row, 1) == 1) {
    const std::string body = std::string("MiVO(Id:") + name + ",Number:" + col(row, 4) +
                             ") received a SMS.\nNumber:" + srcnum + "\nContent:" + text;
    const char* recipient = col(row, 0)[0] != '\0' ? col(row, 0) : w.report.report_mail;
    send_mail(w, recipient, subject.c_str(), body.c_str());
  }
  if (col_int(row, 3) == 1 && col(row, 2)[0] != '\0') {
    send_http(w, col(row, 2), name, srcnum, text);
  }
  return 0;
}

int report_init(Worker& w) {
  const int32_t now = w.clock.now();
  DbResult r = w.db.db_query_store_result(
      "select report_mail,email_report_gsm_logout_enable,email_report_gsm_logout_time_limit,"
      "email_report_reg_logout_enable,email_report_reg_logout_time_limit,"
      "email_report_remain_timeout_enable,email_forward_sms_enable from system");
  if (!r) {
    printf(" init error !\n");
    return -1;
  }
  if (MYSQL_ROW row = db_fetch_row(r)) {
    ReportSettings& s = w.report;
    snprintf(s.report_mail, sizeof s.report_mail, "%s", col(row, 0));
    s.last_check = now;
    s.gsm_logout_enable = col_int(row, 1);
    s.gsm_logout_limit = minutes_to_seconds(col_int(row, 2));
    s.reg_logout_enable = col_int(row, 3);
    s.reg_logout_limit = minutes_to_seconds(col_int(row, 4));
    s.remain_timeout_enable = col_int(row, 5);
    s.forward_sms_enable = col_int(row, 6);
    printf("report:%d %d %d %d %d %d\n", s.gsm_logout_enable, s.gsm_logout_limit,
           s.reg_logout_enable, s.reg_logout_limit, s.remain_timeout_enable,
           s.forward_sms_enable);
  }
  return 0;
}

int report_check(Worker& w, int force) {
  const int32_t now = w.clock.now();
  ReportSettings& s = w.report;
  printf("check1\n");
  // At most one run every 30 s.
  if (force == 0 && now < static_cast<int64_t>(s.last_check) + 30) return -1;
  printf("check2 :%d %d %d\n", force, s.last_check, now);
  s.last_check = now;

  // Lines that stopped registering.
  ReportMail reg(w, "Register of MiVO LOGOUT in SMS Server",
                 "Register of MiVO LOGOUT in SMS Server longer than " +
                     std::to_string(s.reg_logout_limit / 60) + " minutes.MiVO ID:");
  if (s.reg_logout_enable != 0) {
    for (ka_line* l = w.registry.kahead; l != nullptr; l = l->next) {
      if (!l->reg_logout_reported && overdue(l->keepalive_time, s.reg_logout_limit, now)) {
        l->reg_logout_reported = true;
        if (!held_by_live_other(w, l)) reg.add(l);
      }
    }
  }
  printf("check3\n");
  reg.flush();

  // Lines whose GSM side has been logged out too long.
  if (s.gsm_logout_enable != 0) {
    ReportMail mail(w, "GSM of MiVO LOGOUT in SMS Server",
                    "GSM of MiVO LOGOUT in SMS Server longer than " +
                        std::to_string(s.gsm_logout_limit / 60) + " minutes.MiVO ID:");
    for (ka_line* l = w.registry.kahead; l != nullptr; l = l->next) {
      if (!l->gsm_logout_reported && overdue(l->gsm_login_time, s.gsm_logout_limit, now)) {
        l->gsm_logout_reported = true;
        if (!held_by_live_other(w, l)) mail.add(l);
      }
    }
    mail.flush();
  }

  // Lines whose remaining talk time has run out.
  if (s.remain_timeout_enable != 0) {
    ReportMail mail(w, "Remain Time Out From SMS Server",
                    "Remain Time Out From SMS Server.MiVO ID:");
    for (ka_line* l = w.registry.kahead; l != nullptr; l = l->next) {
      if (!l->remain_out_reported && l->remain_time == 0) {
        l->remain_out_reported = true;
        mail.add(l);
      }
    }
    mail.flush();
  }
  return 0;
}

void send_json_init(Worker& w) {
  DbResult r = w.db.db_query_store_result("select json_send_url,json_recv_url from system");
  if (MYSQL_ROW row = db_fetch_row(r)) {
    if (col(row, 0)[0] != '\0') w.enable_send_sms_json = 1;
    if (col(row, 1)[0] != '\0') w.enable_recv_sms_json = 1;
  }
}

}  // namespace zovezeri
