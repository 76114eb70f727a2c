/*
 * Loads the balance and recharge plans from the auto_ussd table into the worker's plan list. It
 * also answers two questions for the USSD code: which plan serves a line, and whether a line is
 * still inside the cool-down after a confirmed recharge. auto_recharge_init clears the list and
 * pushes each accepted row to its front, so find_for_line scans the rows in the reverse of the
 * query's order. The cool-down map is separate state that a reload leaves alone.
 */
#include "ussd/recharge_plans.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "core/worker.h"
#include "store/log.h"
#include "ussd/ussd_text.h"

namespace zovezeri {
namespace {
constexpr const char* kModule = "auto_ussd";

// Column positions of the plan statement.
enum {
  // Each enumerator is the index of a column in the select of auto_recharge_init, so this order
  // must match the select list exactly; kId is its 36th column.
  kProvId, kBalSmsR, kBalUssdR, kBalLimit, kRechargeUssd, kSendSms, kRechargeType,
  kRechargeUssd1Mivo, kRechargeOkR, kRechargeOkR2, kBalUssdZero, kBalSmsZero,
  kDisableIfLowBal, kGroupId, kDisableCalloutWhenBal, kUssd2, kUssd2OkMatch, kUssd22,
  kUssd22OkMatch, kSendMail2, kDisableIfUssd2Undone, kRechargeLimit, kSendEmail, kSendSms2,
  kRechargeSmsNum, kRechargeSmsMsg, kSmsReportMivo, kReStep2Enable, kReStep2Cmd, kReStep2OkR,
  kAutoResetRemainEnable, kRechargeConType, kFixedTime, kRemainLimit, kRemainSet, kId,
};

// A column counts as set only when its text is non-empty; a "0" or a blank still counts as set.
bool filled(MYSQL_ROW row, int i) { return col(row, i)[0] != '\0'; }

}  // namespace

recharge_plan* RechargePlans::find_for_line(int32_t provider, int32_t group_id) {
  // The first match in list order wins, so a group-0 plan listed before a group-specific plan of
  // the same provider shadows it for every group.
  for (recharge_plan& p : auto_recharge_head) {
    if (p.prov_id == provider && (p.group_id == 0 || p.group_id == group_id)) return &p;
  }
  return nullptr;
}

void RechargePlans::recharge_confirmed(int32_t line_id, int32_t now) {
  // A new confirmation replaces any earlier entry and resets logged, so the first low reading
  // inside the new window is logged again.
  recharged_[line_id] = Recharged{now, false};
}

bool RechargePlans::in_cooldown(int32_t line_id, int32_t now, int32_t cooldown, bool* first) {
  auto it = recharged_.find(line_id);
  if (it == recharged_.end()) return false;
  // The subtraction is done in 64 bits so it cannot overflow. Example: confirmed at 1000 with
  // cooldown 300. At 1299 the line is inside, with first true once and then false. At 1300 the
  // difference reaches 300 and the entry is dropped.
  if (int64_t{now} - it->second.at >= cooldown) {
    recharged_.erase(it);  // over: the map holds only lines inside theirs
    return false;
  }
  *first = !it->second.logged;
  it->second.logged = true;
  return true;
}

int auto_recharge_init(Worker& w) {
  DbResult res = w.db.db_query_store_result(
      "select prov_id,bal_sms_r,bal_ussd_r,bal_limit,recharge_ussd,send_sms,recharge_type,"
      "recharge_ussd1_mivo,recharge_ok_r,recharge_ok_r2,bal_ussd_zero_match_char,"
      "bal_sms_zero_match_char,disable_if_low_bal,group_id,disable_callout_when_bal,ussd2,"
      "ussd2_ok_match,ussd22,ussd22_ok_match,send_mail2,disable_if_ussd2_undone,recharge_limit,"
      "send_email,send_sms2,recharge_sms_num,recharge_sms_msg,sms_report_mivo,re_step2_enable,"
      "re_step2_cmd,re_step2_ok_r,auto_reset_remain_enable,recharge_con_type,fixed_time,"
      "remain_limit,remain_set,id from auto_ussd ");
  auto& plans = w.recharge_plans.auto_recharge_head;
  // The list is cleared before the result is checked, so a failed query leaves no plans rather
  // than the previous ones.
  plans.clear();
  if (!res) return -1;
  while (MYSQL_ROW row = db_fetch_row(res)) {
    DLOG(kModule, "1111111");
    const int con_type = col_int(row, kRechargeConType);
    const bool ussd_bal = (filled(row, kBalUssdR) && filled(row, kBalLimit)) ||
                          filled(row, kBalUssdZero);
    const bool sms_bal = (filled(row, kBalSmsR) && filled(row, kBalLimit)) ||
                         filled(row, kBalSmsZero);
    // A row needs a usable balance pair, which is a reading pattern plus a limit or a zero
    // pattern. Without one, the row is kept only when its recharge_con_type is non-zero.
    if (!ussd_bal && !sms_bal && con_type == 0) continue;

    recharge_plan p;
    p.id = col_int(row, kId);
    // A positive con_type wins over the balance texts, and USSD texts win when both kinds are set.
    // The last else is reached only for a negative con_type without balance texts.
    if (con_type > 0) {
      p.kind = con_type;
    } else if (ussd_bal) {
      p.kind = 0;
      copy_cut(p.bal_chars, col(row, kBalUssdR));
      copy_cut(p.zero_chars, col(row, kBalUssdZero));
      DLOG(kModule,
           "a recharge plan, balance type=USSD, chars:%s, limit:%s, zero chars:%s, re:%s, re2:%s",
           col(row, kBalUssdR), col(row, kBalLimit), col(row, kBalUssdZero),
           col(row, kRechargeOkR), col(row, kRechargeOkR2));
    } else if (sms_bal) {
      p.kind = 1;
      copy_cut(p.bal_chars, col(row, kBalSmsR));
      copy_cut(p.zero_chars, col(row, kBalSmsZero));
      DLOG(kModule, "a recharge plan, balance type=SMS, chars:%s, limit:%s, zero chars:%s",
           col(row, kBalSmsR), col(row, kBalLimit), col(row, kBalSmsZero));
    } else {
      p.kind = con_type;
    }
    p.prov_id = col_int(row, kProvId);
    p.group_id = col_int(row, kGroupId);
    // atof gives 0 for an empty or non-numeric limit.
    p.limit = static_cast<float>(atof(col(row, kBalLimit)));
    p.recharge_type = col_int(row, kRechargeType);
    p.recharge_line = col_int(row, kRechargeUssd1Mivo);
    copy_cut(p.recharge_ok_r, col(row, kRechargeOkR));
    copy_cut(p.recharge_ok_r2, col(row, kRechargeOkR2));
    copy_cut(p.ussd2, col(row, kUssd2));
    copy_cut(p.ussd2_ok_match, col(row, kUssd2OkMatch));
    copy_cut(p.ussd22, col(row, kUssd22));
    copy_cut(p.ussd22_ok_match, col(row, kUssd22OkMatch));
    copy_cut(p.send_mail2, col(row, kSendMail2));
    copy_cut(p.send_email, col(row, kSendEmail));
    copy_cut(p.send_sms2, col(row, kSendSms2));
    copy_cut(p.recharge_sms_num, col(row, kRechargeSmsNum));
    p.disable_if_low_bal = col_int(row, kDisableIfLowBal);
    p.disable_callout_when_bal = col_int(row, kDisableCalloutWhenBal);
    p.disable_if_ussd2_undone = col_int(row, kDisableIfUssd2Undone);
    p.report_line = col_int(row, kSmsReportMivo);
    p.reset_remain = col_int(row, kAutoResetRemainEnable);
    p.remain_set = col_int(row, kRemainSet);
    // The second recharge step is stored only when it is enabled and has a command; otherwise both
    // fields stay empty.
    if (col_int(row, kReStep2Enable) != 0 && filled(row, kReStep2Cmd)) {
      DLOG(kModule, "%s %s", col(row, kReStep2Cmd), col(row, kReStep2OkR));
      copy_cut(p.re_step2_cmd, col(row, kReStep2Cmd));
      copy_cut(p.re_step2_ok_r, col(row, kReStep2OkR));
    }
    // The recharge code template: prefix, then the card's code or the line's
    // number in place of the first "?" or "!", then the suffix.
    const std::string_view tmpl =
        col(row, p.recharge_type == 2 ? kRechargeSmsMsg : kRechargeUssd);
    if (!tmpl.empty()) {
      // Example: "*123*?#" gives prefix "*123*" and suffix "#". Only the first mark splits the
      // template, and a template without one goes whole into the prefix.
      const size_t mark = tmpl.find_first_of("?!");
      if (mark == std::string_view::npos) {
        copy_cut(p.recharge_prefix, tmpl);
      } else {
        copy_cut(p.recharge_prefix, tmpl.substr(0, mark));
        copy_cut(p.recharge_suffix, tmpl.substr(mark + 1));
      }
    }
    if (filled(row, kSendSms)) copy_cut(p.send_sms, col(row, kSendSms));
    plans.push_front(p);
    DLOG(kModule, "%s %s %s %s, %d", p.send_sms, p.send_sms2, p.send_email, p.send_mail2,
         p.reset_remain);
  }
  // The result is 0 even when no row was accepted; only a failed query returns -1.
  return 0;
}

}  // namespace zovezeri
