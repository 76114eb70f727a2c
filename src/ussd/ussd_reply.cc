#include "ussd/ussd_reply.h"

#include <cctype>
#include <cstring>
#include <optional>
#include <string_view>

#include "base/text.h"
#include "core/worker.h"
#include "lines/reply_guard.h"
#include "lines/number_discovery.h"
#include "store/log.h"
#include "ussd/balance.h"
#include "ussd/card_recharge.h"
#include "ussd/recharge_plans.h"
#include "ussd/ussd_jobs.h"
#include "ussd/ussd_text.h"

namespace zovezeri {
namespace {
constexpr const char* kModule = "auto_ussd";

bool is_blank(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }

void record(Worker& w, const ussd_job& job, const UssdReply& r, int recharge_ok) {
  ussd_save(w, r.status, job.job_type, job.cmd, r.text.c_str(), job.line_name, job.card,
            recharge_ok);
}

// The steps of a balance query: a reply to `job_type` is final when the
// plan's type is at most `last`; otherwise the step whose start text and
// string stand in columns `start_col` and `start_col` + 1 follows as
// `next_type` when the reply contains that start text.
struct Step {
  int job_type;
  char last;
  int start_col;
  int next_type;
};
constexpr Step kSteps[] = {
    {J_BAL, '1', 1, J_BAL_STEP2},       {J_BAL_AFTER_RECHARGE, '1', 1, J_BAL_STEP2},
    {J_BAL_STEP2, '2', 3, J_BAL_STEP3}, {J_BAL_STEP3, '3', 5, J_BAL_STEP4},
    {J_BAL_STEP4, '4', 0, 0},
};

// The next step of a balance query after a reply to `job`, or its end: the
// plan's step columns are read again by the job's plan number.
void balance_steps(Worker& w, const ussd_job& job, ka_line* line, const std::string& text) {
  DbResult res = w.db.db_query_store_result(
      "select type,auto_ussd_step2_start_r,auto_ussd_step2,auto_ussd_step3_start_r,"
      "auto_ussd_step3,auto_ussd_step4_start_r,auto_ussd_step4,id from auto_ussd where id=%d",
      job.auto_id);
  MYSQL_ROW row = db_fetch_row(res);
  if (row == nullptr) return;
  const Step* st = nullptr;
  for (const Step& k : kSteps) {
    if (k.job_type == job.job_type) st = &k;
  }
  if (st == nullptr) return;
  // The plan's type counts its steps; compared as a character code, so a
  // type above "4" never reaches the evaluation.
  const unsigned char c = static_cast<unsigned char>(col(row, 0)[0]);
  if (c <= static_cast<unsigned char>(st->last)) {
    if (job.exit_after != 0 && line != nullptr && line->host[0] != '\0' && line->port != 0) {
      UssdJobSpec s;
      s.cmd = "USSDEXIT";
      s.line_name = job.line_name;
      s.password = line->password.c_str();
      s.line_id = job.line_id;
      s.provider = job.provider;
      s.host = line->host;
      s.port = line->port;
      s.job_type = J_EXIT;
      s.group_id = job.group_id;
      auto_ussd_calloc(w, s);
    }
    check_return_msg(w, text, 0, job.line_id, job.provider, job.line_name, job.group_id,
                     job.job_type == J_BAL_AFTER_RECHARGE ? 1 : 0);
    return;
  }
  if (st->next_type == 0) return;
  const char* start_r = col(row, st->start_col);
  const char* step = col(row, st->start_col + 1);
  if (start_r[0] == '\0' || step[0] == '\0' || !contains(text, start_r)) return;
  if (line == nullptr) return;
  UssdJobSpec s;
  s.cmd = step;
  s.line_name = job.line_name;
  s.password = line->password.c_str();
  s.line_id = job.line_id;
  s.provider = job.provider;
  s.host = line->host;
  s.port = line->port;
  s.job_type = st->next_type;
  s.group_id = job.group_id;
  s.exit_after = job.exit_after;
  s.auto_id = col_int(row, 7);
  auto_ussd_calloc(w, s);
}

}  // namespace

UssdReply parse_ussd_reply(const char* data, size_t len) {
  UssdReply r;
  const char* p = data;
  const char* end = data + len;
  if (const void* nul = memchr(data, '\0', len)) end = static_cast<const char*>(nul);
  // The first word: one or more characters up to a blank.
  if (p == end || *p == ' ') return r;
  while (p < end && *p != ' ') ++p;
  while (p < end && is_blank(*p)) ++p;
  // The send id, held at the 32-bit limits.
  const std::optional<int32_t> id = read_int_saturated(p, end, &p);
  if (!id) return r;
  r.send_id = *id;
  r.ok = true;
  while (p < end && is_blank(*p)) ++p;
  r.text = utf8_prefix(std::string_view(p, static_cast<size_t>(end - p)), kUssdReplyChars);
  while (!r.text.empty() && r.text.back() == '@') r.text.pop_back();
  const std::string_view t = r.text;
  r.status = t.starts_with("USSD send failed!") || t.starts_with("USSDERROR") ? 0 : 1;
  return r;
}

void ussd_return_check(Worker& w, const Datagram& d) {
  const UssdReply r = parse_ussd_reply(d.text, d.len);
  DLOG(kModule, "11111111");
  if (!r.ok) return;
  ussd_job* job = w.ussd_jobs.find_by_send_id(r.send_id);
  if (job == nullptr) return;
  ka_line* line = w.registry.find_by_id(job->line_id);
  // Only the line answers its USSD (and own-number) jobs.
  if (!reply_from_line(w, d, line != nullptr ? line->addr : job->peer, "USSD")) return;
  ++w.stats.ussd_answered;
  DLOG(kModule, "22222222222");
  recharge_plan* plan = w.recharge_plans.find_for_line(job->provider, job->group_id);
  DLOG(kModule, "3333333333");

  switch (job->job_type) {
    case J_RECHARGE_CARD:
    case J_RECHARGE_VIA_LINE:
    case J_USSD2:
    case J_USSD22:
    case J_RECHARGE_CARD_STEP2:
    case J_RECHARGE_VIA_LINE_STEP2:
      if (recharge_reply_check(w, *job, line, plan, r.text.c_str(), r.status) != 0) {
        record(w, *job, r, 0);
      }
      break;
    case J_GET_NUM:
      if (r.status != 0) {
        get_num(w, job->line_id, job->provider, r.text.c_str());
      } else {
        // A new IMSI at the next keepalive restarts the discovery.
        w.db.db_query("update mivo set imsi='' where id='%d'", job->line_id);
      }
      record(w, *job, r, 0);
      break;
    default:
      record(w, *job, r, 0);
      break;
  }
  switch (job->job_type) {
    case J_BAL:
    case J_BAL_AFTER_RECHARGE:
    case J_BAL_STEP2:
    case J_BAL_STEP3:
    case J_BAL_STEP4:
      balance_steps(w, *job, line, r.text);
      break;
    default:
      break;
  }
  auto_ussd_free(w, job);
}

}  // namespace zovezeri
