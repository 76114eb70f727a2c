#include "ussd/card_recharge.h"

#include <cstring>
#include <string>

#include "core/worker.h"
#include "lines/background_cmd.h"
#include "notify/notify.h"
#include "store/log.h"
#include "ussd/plan_schedule.h"
#include "ussd/recharge_plans.h"
#include "ussd/sms_recharge.h"
#include "ussd/ussd_jobs.h"
#include "ussd/ussd_text.h"

namespace zovezeri {
namespace {
constexpr const char* kModule = "auto_ussd";
// Free cards tried in turn when other instances take them first.
constexpr int kCardClaimAttempts = 5;

const char* str(const char* s) { return s != nullptr ? s : ""; }

// prefix + middle + suffix, cut at a character boundary.
std::string recharge_code(const char* prefix, const char* middle, const char* suffix) {
  const std::string code = std::string(str(prefix)) + str(middle) + str(suffix);
  return std::string(utf8_prefix(code, kRechargeCodeChars));
}

void set_card(Worker& w, int used, int32_t card_id) {
  // A card freed is held by no instance.
  w.db.db_query("update recharge_card set used='%d'%s where id=%d", used,
                used == 0 ? ",instance=''" : "", card_id);
}

void record(Worker& w, const ussd_job& job, const char* text, int status, int recharge_ok) {
  ussd_save(w, status, job.job_type, job.cmd, text, job.line_name, job.card, recharge_ok);
}

// Whether an answer confirms the recharge: the plan's texts, and never an
// answer the gateway marked as failed ("USSD send failed!", "USSDERROR").
bool confirms(const recharge_plan& plan, const char* text, int status) {
  return status != 0 && (contains(text, plan.recharge_ok_r) ||
                         (plan.recharge_ok_r2[0] != '\0' && contains(text, plan.recharge_ok_r2)));
}

bool reachable(const ka_line* line) {
  return line != nullptr && line->host[0] != '\0' && line->port != 0;
}

// The recharge went through: the card is used, the line's balance is asked
// again, and its remaining time set or reset.
void confirmed(Worker& w, ussd_job& job, const recharge_plan& plan, const char* text,
               int status) {
  const bool by_card = job.job_type == J_RECHARGE_CARD || job.job_type == J_RECHARGE_CARD_STEP2;
  if (by_card) ussd_job_release_card(w, job, 1);
  record(w, job, text, status, 1);
  const int32_t line_id = by_card ? job.line_id : job.target_line_id;
  const int32_t provider = by_card ? job.provider : job.target_provider;
  w.recharge_plans.recharge_confirmed(line_id, w.clock.now());
  if (plan.kind == 0 || plan.kind == 1) add_bal_cmd(w, provider, line_id);
  DLOG(kModule, "type:%d, reset:%d", plan.kind, job.reset_remain);
  if (plan.remain_set != 0) {
    const std::string n = std::to_string(plan.remain_set);
    background_cmd_calloc(w, line_id, "set_exp_time", n.c_str(), 0);
    background_cmd_calloc(w, line_id, "reset_remain_time", nullptr, 0);
  } else if (job.reset_remain != 0) {
    background_cmd_calloc(w, line_id, "reset_remain_time", nullptr, 0);
  }
}

// A secondary USSD was not confirmed: the line's name by SMS and mail, and
// the SIM disabled when the plan says so.
void ussd2_undone(Worker& w, const ussd_job& job, const recharge_plan& plan) {
  const std::string name(utf8_prefix(job.line_name, 159));
  const std::string text = "ID:" + name + ", Secondary USSD Undone!";
  add_sms(w, text.c_str(), plan.send_sms2, job.line_id, job.provider, 0);
  send_mail(w, plan.send_mail2, "Secondary USSD Undone!", text.c_str());
  if (plan.disable_if_ussd2_undone != 0) {
    background_cmd_calloc(w, job.line_id, "disable_sim", nullptr, 0);
  }
}

// A follow-up USSD on the job's line (second recharge step, second
// secondary USSD).
ussd_job* follow_up(Worker& w, const ussd_job& job, const ka_line& line, const char* cmd,
                    int job_type, bool keep_card) {
  UssdJobSpec s;
  s.cmd = cmd;
  s.line_name = job.line_name;
  s.password = line.password.c_str();
  s.line_id = job.line_id;
  s.provider = job.provider;
  s.host = line.host;
  s.port = line.port;
  s.job_type = job_type;
  if (keep_card) {
    s.card = job.card;
    s.card_id = job.card_id;
    s.reset_remain = job.reset_remain;
  }
  s.group_id = job.group_id;
  return auto_ussd_calloc(w, s);
}

void first_step(Worker& w, ussd_job& job, ka_line* line, recharge_plan& plan, const char* text,
                int status) {
  const bool two_steps = plan.re_step2_cmd[0] != '\0';
  const bool ok = two_steps ? status != 0 && contains(text, plan.re_step2_ok_r)
                            : confirms(plan, text, status);
  if (!ok) {
    ussd_job_release_card(w, job, 0);
    record(w, job, text, status, 0);
    DLOG(kModule, "%p %d %s %s %p", static_cast<void*>(&plan), plan.attempts, plan.re_step2_cmd,
         plan.re_step2_ok_r, strstr(text, plan.re_step2_ok_r));
    if (plan.attempts > 0) --plan.attempts;
    if (plan.attempts > 0 && job.job_type == J_RECHARGE_CARD) {
      do_recharge(w, plan.recharge_type, job.line_id, plan.prov_id, plan.recharge_line,
                  plan.recharge_prefix, plan.recharge_suffix, plan.recharge_ok_r, job.ok_match2,
                  plan.recharge_sms_num, plan.reset_remain);
    }
    return;
  }
  if (!two_steps) {
    confirmed(w, job, plan, text, status);
    return;
  }
  // Only the second step confirms the recharge: this reply is recorded as
  // an unconfirmed step, and the card passes to the second step's job.
  ussd_job* j = nullptr;
  if (reachable(line)) {
    const int next =
        job.job_type == J_RECHARGE_CARD ? J_RECHARGE_CARD_STEP2 : J_RECHARGE_VIA_LINE_STEP2;
    j = follow_up(w, job, *line, plan.re_step2_cmd, next, true);
  }
  if (j != nullptr) {
    j->target_line_id = job.target_line_id;
    j->target_provider = job.target_provider;
    job.card_id = 0;
  } else {
    const std::string card =
        job.card_id != 0 ? ", card " + std::to_string(job.card_id) + " freed" : "";
    WriteToLog("recharge of line %d: step 2 could not be sent%s", job.line_id, card.c_str());
    ussd_job_release_card(w, job, 0);
  }
  record(w, job, text, status, 0);
  DLOG(kModule, "recharge step 1 ok, send step 2");
}

}  // namespace

int do_recharge(Worker& w, int recharge_type, int32_t line_id, int32_t provider,
                int32_t recharge_line, const char* prefix, const char* suffix,
                const char* ok_match1, const char* ok_match2, const char* sms_num,
                int reset_remain) {
  if (recharge_type == 1 && recharge_line == 0) {
    DLOG(kModule, "no send mivo id");
    return -1;
  }
  if (recharge_type == 0 || recharge_type == 2) {
    // One card recharge per line at a time: a second low reading (a
    // repeated report, a balance asked again meanwhile) reserves no card.
    if (ussd_card_job_of_line(w, line_id) || w.sms_recharges.pending_for_line(line_id)) {
      DLOG(kModule, "a card recharge of line %d is in flight", line_id);
      return 0;
    }
    if (recharge_type == 0) {
      DbResult idle = w.db.db_query_store_result(
          "select id from mivo where voip_state='IDLE' and id='%d'", line_id);
      if (db_fetch_row(idle) == nullptr) {
        DLOG(kModule, "not find mivo:%d or busy!", line_id);
        return -1;
      }
    }
    // The claim: a card is taken by the update that marks it in use where
    // it is free; one that another instance took meanwhile is passed over.
    DbResult res;
    MYSQL_ROW row = nullptr;
    for (int attempt = 0; attempt < kCardClaimAttempts; ++attempt) {
      res = w.db.db_query_store_result(
          "select recharge_card.card,prov_id,mivo.name,host,port,password,recharge_card.id as "
          "cid,group_id from recharge_card,mivo where mivo.provider=recharge_card.prov_id and "
          "used=0 and mivo.id='%d' order by use_time, recharge_card.id limit 1",
          line_id);
      row = db_fetch_row(res);
      if (row == nullptr) break;
      const std::string card_id_text = w.db.esc(col(row, 6));
      // Run again after a lost reply (on the next host), the claim finds
      // its own committed change (this instance, this line): taken.
      const char* me = w.cluster.name_sql().c_str();
      if (w.db.db_query("update recharge_card set used=2, mivoid='%d',use_time=now(),"
                        "instance='%s' where id='%s' and (used=0 or (used=2 and instance='%s' and "
                        "mivoid='%d'))",
                        line_id, me, card_id_text.c_str(), me, line_id) != 0) {
        // The outcome is not known (the reply was lost): the row says it.
        DbResult held = w.db.db_query_store_result(
            "select 1 from recharge_card where id='%s' and used=2 and instance='%s' and "
            "mivoid='%d'",
            card_id_text.c_str(), me, line_id);
        if (db_fetch_row(held) != nullptr) break;
        return -1;  // not marked: not used
      }
      if (w.db.affected_rows() == 1) break;
      row = nullptr;
    }
    if (row == nullptr) {
      DLOG(kModule, "ERROR, can not find recharge card for mivo_id:%d", line_id);
      return -1;
    }
    const int32_t card_id = col_int(row, 6);
    const std::string code = recharge_code(prefix, col(row, 0), suffix);
    if (recharge_type == 2) {
      if (w.sms_recharges.add_recharge_sms(w, code.c_str(), sms_num, line_id, provider, card_id,
                                           col(row, 0), reset_remain) != 0) {
        // No SMS holds the card: it is free again at once.
        WriteToLog("recharge of line %d: no recharge SMS queued, card %d freed", line_id,
                   card_id);
        set_card(w, 0, card_id);
        return -1;
      }
      return 0;
    }
    UssdJobSpec s;
    s.cmd = code.c_str();
    s.line_name = col(row, 2);
    s.password = col(row, 5);
    s.line_id = line_id;
    s.provider = col_int(row, 1);
    s.host = col(row, 3);
    s.port = col_int(row, 4);
    s.job_type = J_RECHARGE_CARD;
    s.card = col(row, 0);
    s.card_id = card_id;
    s.ok_match1 = ok_match1;
    s.ok_match2 = ok_match2;
    s.group_id = col_int(row, 7);
    s.reset_remain = reset_remain;
    if (auto_ussd_calloc(w, s) == nullptr) {
      // No job holds the card: it is free again at once rather than
      // reserved until the next start-up.
      WriteToLog("recharge of line %d: no USSD job, card %d freed", line_id, card_id);
      set_card(w, 0, card_id);
      return -1;
    }
    return 0;
  }
  if (recharge_type == 1) {
    DbResult dial = w.db.db_query_store_result(
        "select provider,name,host,port,password,group_id from mivo where id='%d' limit 1",
        recharge_line);
    MYSQL_ROW d = db_fetch_row(dial);
    if (d == nullptr) {
      DLOG(kModule, "ERROR, can not find the recharge mivo:%d", recharge_line);
      return -1;
    }
    DbResult low = w.db.db_query_store_result(
        "select num,group_id from mivo where id='%d' limit 1", line_id);
    MYSQL_ROW l = db_fetch_row(low);
    if (l == nullptr) {
      DLOG(kModule, "ERROR, can not find mivo_id:%d", line_id);
      return -1;
    }
    // One recharge through another line per low line, first or second step.
    for (const ussd_job& j : w.ussd_jobs.auto_ussd_head) {
      if ((j.job_type == J_RECHARGE_VIA_LINE || j.job_type == J_RECHARGE_VIA_LINE_STEP2) &&
          j.target_line_id == line_id) {
        return 0;
      }
    }
    const std::string code = recharge_code(prefix, col(l, 0), suffix);
    UssdJobSpec s;
    s.cmd = code.c_str();
    s.line_name = col(d, 1);
    s.password = col(d, 4);
    s.line_id = recharge_line;
    s.provider = provider;
    s.host = col(d, 2);
    s.port = col_int(d, 3);
    s.job_type = J_RECHARGE_VIA_LINE;
    s.ok_match1 = ok_match1;
    s.ok_match2 = ok_match2;
    s.group_id = col_int(l, 1);
    if (ussd_job* j = auto_ussd_calloc(w, s)) {
      j->target_line_id = line_id;
      j->target_provider = provider;
    }
    return 0;
  }
  return 0;
}

int recharge_reply_check(Worker& w, ussd_job& job, ka_line* line, recharge_plan* plan,
                         const char* text, int status) {
  if (plan == nullptr) {
    // The plan was edited away while the job ran: the reply is kept, and
    // with nothing left to confirm it the job's card is free again.
    WriteToLog("USSD reply of %s (type %d): no recharge plan for provider %d group %d%s",
               job.line_name, job.job_type, job.provider, job.group_id,
               job.card_id != 0 ? ", card freed" : "");
    ussd_job_release_card(w, job, 0);
    record(w, job, text, status, 0);
    return 0;
  }
  switch (job.job_type) {
    case J_RECHARGE_CARD:
    case J_RECHARGE_VIA_LINE:
      first_step(w, job, line, *plan, text, status);
      return 0;
    case J_RECHARGE_CARD_STEP2:
    case J_RECHARGE_VIA_LINE_STEP2:
      if (confirms(*plan, text, status)) {
        confirmed(w, job, *plan, text, status);
      } else {
        DLOG(kModule, "recharge step 2 error");
        ussd_job_release_card(w, job, 0);
        record(w, job, text, status, 0);
      }
      return 0;
    case J_USSD2:
      if (plan->ussd2_ok_match[0] == '\0' || contains(text, plan->ussd2_ok_match)) {
        if (reachable(line)) follow_up(w, job, *line, plan->ussd22, J_USSD22, false);
      } else {
        ussd2_undone(w, job, *plan);
      }
      record(w, job, text, status, 0);
      return 0;
    case J_USSD22:
      if (plan->ussd22_ok_match[0] == '\0' || contains(text, plan->ussd22_ok_match)) {
        if (plan->disable_callout_when_bal != 0) {
          background_cmd_calloc(w, job.line_id, "callout_ctl", "1", 0);
        }
      } else {
        ussd2_undone(w, job, *plan);
      }
      record(w, job, text, status, 0);
      return 0;
    default:
      return -1;
  }
}

}  // namespace zovezeri
