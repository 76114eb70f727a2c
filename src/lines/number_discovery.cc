#include "lines/number_discovery.h"

#include "base/text.h"
#include "core/worker.h"
#include "lines/background_cmd.h"
#include "store/log.h"

namespace zovezeri {
namespace {
constexpr const char* kModule = "auto_ussd";
constexpr int kGetNumJob = 8;  // the USSD job type of a discovery
constexpr size_t kNumBytes = 63;
}  // namespace

int auto_get_num_start_check(Worker& w, const char* name) {
  const std::string n = w.db.esc(name != nullptr ? name : "");
  DbResult res = w.db.db_query_store_result(
      "SELECT mivo.id,name,host,port,password,provider,auto_num_ussd,auto_num_c,mivo.imsi,"
      "auto_num_imsi,auto_num_day,auto_num_d FROM mivo left join prov on mivo.provider=prov.id "
      "where name='%s' and alive=1 and gsm_status!='LOGOUT' and num='' and auto_num_ussd!=''",
      n.c_str());
  MYSQL_ROW row = db_fetch_row(res);
  if (row == nullptr) return -1;
  // Five attempts per SIM, and five per SIM and day whatever clears the
  // stored IMSI (a failed discovery does, and the counter above restarts).
  const int32_t today = w.clock.now() / 86400;
  const std::string imsi = col(row, 8);
  const bool same_day = imsi == col(row, 9) && col_int(row, 10) == today;
  const int32_t today_attempts = same_day ? col_int(row, 11) : 0;
  if (col_int(row, 7) < kNumAttempts && today_attempts < kNumAttempts) {
    DLOG(kModule, "get num of %s by %s", col(row, 1), col(row, 6));
    start_ussd_job(w, kGetNumJob, col(row, 6), col(row, 1), col(row, 4), col_int(row, 0),
                   col_int(row, 5), col(row, 2), col_int(row, 3));
    w.db.db_query(
        "update mivo set auto_num_c=auto_num_c+1, auto_num_imsi='%s', auto_num_day=%d, "
        "auto_num_d=%d where name='%s'",
        w.db.esc(imsi).c_str(), today, today_attempts + 1, n.c_str());
  }
  return 0;
}

bool cut_number(std::string_view reply, std::string_view prefix, std::string_view postfix,
                std::string* number) {
  size_t start = 0;
  if (!prefix.empty()) {
    const size_t at = reply.find(prefix);
    if (at == std::string_view::npos) return false;
    start = at + prefix.size();
  }
  size_t stop = reply.size();
  // The number has at least one character: the postfix is looked for from
  // its second character on, and never past the end of the reply.
  if (!postfix.empty() && start + 1 < reply.size()) {
    const size_t at = reply.find(postfix, start + 1);
    if (at != std::string_view::npos) stop = at;
  }
  std::string_view num = reply.substr(start, stop - start);
  number->assign(utf8_cut(num, kNumBytes));
  return true;
}

void get_num(Worker& w, int32_t line_id, int32_t provider, const char* text) {
  DbResult res =
      w.db.db_query_store_result("select num_prefix,num_postfix from prov where id='%d'", provider);
  MYSQL_ROW row = db_fetch_row(res);
  if (row == nullptr) return;
  std::string number;
  if (!cut_number(text != nullptr ? text : "", col(row, 0), col(row, 1), &number)) return;
  DLOG(kModule, "num:%s", number.c_str());
  background_cmd_calloc(w, line_id, "set_num", number.c_str(), 0);
}

}  // namespace zovezeri
