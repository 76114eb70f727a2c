#include "ussd/plan_schedule.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "base/text.h"
#include "core/worker.h"
#include "lines/background_cmd.h"
#include "store/log.h"
#include "ussd/card_recharge.h"
#include "ussd/recharge_plans.h"
#include "ussd/ussd_jobs.h"
#include "ussd/ussd_text.h"

namespace zovezeri {
namespace {
constexpr const char* kModule = "auto_ussd";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A number column compared as an unsigned 32-bit value (a Unix time).
uint32_t col_u32(MYSQL_ROW row, int i) { return static_cast<uint32_t>(col_int(row, i)); }

// now + seconds, held inside the INT columns that store times.
int64_t time_after(int32_t now, int64_t seconds) {
  const int64_t t = int64_t{now} + seconds;
  return t > INT32_MAX ? INT32_MAX : t < 0 ? 0 : t;
}

// Columns of the plan pass's statement.
enum {
  kId, kCrontime, kProvId, kAutoUssd, kType, kSmsNum, kSmsMsg, kGroupId, kDisconnectAfterBal,
  kStep2StartR, kStep2, kRechargeConType, kNextTime, kFixedNextTime, kRemainLimit, kFixedTime,
  kLastDue,
};

recharge_plan* plan_by_id(Worker& w, int32_t id) {
  for (recharge_plan& p : w.recharge_plans.auto_recharge_head) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

int recharge_by_plan(Worker& w, const recharge_plan& p, int32_t line_id, int32_t provider) {
  return do_recharge(w, p.recharge_type, line_id, provider, p.recharge_line, p.recharge_prefix,
                     p.recharge_suffix, p.recharge_ok_r, p.recharge_ok_r2, p.recharge_sms_num,
                     p.reset_remain);
}

// The next fixed-time run of `fixed_time` as an SQL value: a number for a
// monthly DDHHMMSS, an expression the database computes for a time of day;
// empty when the time cannot be read.
std::string next_fixed_time_sql(Worker& w, std::string_view ft) {
  if (!fixed_time_readable(ft)) return "";
  if (ft.size() == 8 && ft.find(':') == std::string_view::npos) {  // DDHHMMSS
    const int day = (ft[0] - '0') * 10 + (ft[1] - '0');
    const int hour = (ft[2] - '0') * 10 + (ft[3] - '0');
    const int min = (ft[4] - '0') * 10 + (ft[5] - '0');
    const int sec = (ft[6] - '0') * 10 + (ft[7] - '0');
    DLOG(kModule, "%d,%d,%d,%d", day, hour, min, sec);
    const time_t now = w.clock.now();
    tm cal{};
    localtime_r(&now, &cal);
    cal.tm_mday = day;
    cal.tm_hour = hour;
    cal.tm_min = min;
    cal.tm_sec = sec;
    cal.tm_isdst = -1;
    time_t t = mktime(&cal);  // normalises, e.g. the 31st of a 30-day month
    if (t <= now) {
      cal.tm_mon += 1;
      cal.tm_isdst = -1;
      t = mktime(&cal);
    }
    return "'" + std::to_string(t > INT32_MAX ? INT32_MAX : t) + "'";
  }
  const std::string e = w.db.esc(ft);
  return strprintf(
      "if(ADDTIME(TIMESTAMP(CURDATE()), \"%s\")>now(), "
      "UNIX_TIMESTAMP(ADDTIME(TIMESTAMP(CURDATE()), \"%s\")), "
      "UNIX_TIMESTAMP(ADDTIME(TIMESTAMP(CURDATE(), 240000), \"%s\")))",
      e.c_str(), e.c_str(), e.c_str());
}

// Every online, logged-in line of this instance of the plan's provider (and
// group) gets its balance query or its scheduled recharge.
void run_lines(Worker& w, MYSQL_ROW plan) {
  const int32_t id = col_int(plan, kId);
  const int32_t prov = col_int(plan, kProvId);
  const int32_t group = col_int(plan, kGroupId);
  const int type = col_int(plan, kType);
  const int con_type = col_int(plan, kRechargeConType);
  DLOG(kModule, "G:%d,P:%d, %d, %s, %s", group, prov, type, col(plan, kSmsNum),
       col(plan, kSmsMsg));
  DbResult lines =
      group == 0
          ? w.db.db_query_store_result(
                "SELECT id,name,host,port,password,remain_time FROM mivo where provider='%d' and "
                "alive=1 and gsm_status!='LOGOUT' and instance in ('%s','')",
                prov, w.cluster.name_sql().c_str())
          : w.db.db_query_store_result(
                "SELECT id,name,host,port,password,remain_time FROM mivo where provider='%d' and "
                "group_id='%d' and alive=1 and gsm_status!='LOGOUT' and instance in ('%s','')",
                prov, group, w.cluster.name_sql().c_str());
  const bool two_steps = type > 1 && col(plan, kStep2StartR)[0] != '\0' &&
                         col(plan, kStep2)[0] != '\0';
  while (MYSQL_ROW line = db_fetch_row(lines)) {
    DLOG(kModule, "%d\n", type);
    const int32_t line_id = col_int(line, 0);
    if (con_type == 3) {
      const int32_t remain = col_int(line, 5);
      recharge_plan* p = plan_by_id(w, id);
      if (p != nullptr && remain >= 0 && remain < col_int(plan, kRemainLimit)) {
        recharge_by_plan(w, *p, line_id, prov);
      }
    } else if (con_type == 2) {
      if (recharge_plan* p = plan_by_id(w, id)) recharge_by_plan(w, *p, line_id, prov);
    } else if (type == 1 || type < 0) {
      DLOG(kModule, "add_sms\n");
      add_sms(w, col(plan, kSmsMsg), col(plan, kSmsNum), line_id, prov, 0);
    } else {
      DLOG(kModule, two_steps ? "add_ussd2\n" : "add_ussd\n");
      UssdJobSpec s;
      s.cmd = col(plan, kAutoUssd);
      s.line_name = col(line, 1);
      s.password = col(line, 4);
      s.line_id = line_id;
      s.provider = prov;
      s.host = col(line, 2);
      s.port = col_int(line, 3);
      s.job_type = J_BAL;
      s.group_id = group;
      s.exit_after = col_int(plan, kDisconnectAfterBal);
      s.auto_id = id;
      auto_ussd_calloc(w, s);
    }
  }
}

// A scheduled plan (`recharge_con_type` 0, 1 or 2) ran for its stored due
// time `due`: its next time is stored where the row still holds `due`, so a
// time the web interface wrote meanwhile stays, and so does the next time
// another instance stored first. `last_due` tells the other instances which
// time was run.
void move_on(Worker& w, MYSQL_ROW plan, int32_t due, int32_t now) {
  const int32_t id = col_int(plan, kId);
  const unsigned next =
      static_cast<unsigned>(time_after(now, int64_t{col_int(plan, kCrontime)} * 60));
  if (col_int(plan, kRechargeConType) == 2) {
    const std::string fixed = next_fixed_time_sql(w, col(plan, kFixedTime));
    w.db.db_query("update auto_ussd set last_time=now(), next_time='%u', last_due=%d, "
                  "fixed_next_time=%s where id=%d and fixed_next_time=%d",
                  next, due, fixed.c_str(), id, due);
  } else {
    w.db.db_query("update auto_ussd set last_time=now(), next_time='%u', last_due=%d where "
                  "id=%d and next_time=%d",
                  next, due, id, due);
  }
}

void plan_pass(Worker& w, int32_t now) {
  PlanSchedule& s = w.plan_schedule;
  // Runs that another instance made since this one's previous pass (or its
  // start) are run here too, for this instance's lines; older ones are not.
  const int32_t since = s.auto_check_time != 0 ? s.auto_check_time : now;
  DbResult plans = w.db.db_query_store_result(
      "select id,crontime,prov_id,auto_ussd,type,auto_sms_num,auto_sms_msg,group_id,"
      "auto_disconnect_after_bal,auto_ussd_step2_start_r,auto_ussd_step2,recharge_con_type,"
      "next_time,fixed_next_time,remain_limit,fixed_time,last_due from auto_ussd ");
  while (MYSQL_ROW plan = db_fetch_row(plans)) {
    const int32_t id = col_int(plan, kId);
    const int con_type = col_int(plan, kRechargeConType);
    // A fixed-time plan whose time cannot be read would be due at every
    // pass: it is not scheduled, and the log names it once.
    if (con_type == 2) {
      auto& logged = s.unreadable_fixed_time;
      if (!fixed_time_readable(col(plan, kFixedTime))) {
        if (logged.insert(id).second) {
          WriteToLog("plan %d: fixed time '%s' cannot be read, the plan is not scheduled", id,
                     col(plan, kFixedTime));
        }
        continue;
      }
      logged.erase(id);
      // Not loaded yet (added without a "recharge" command): it waits.
      if (plan_by_id(w, id) == nullptr) continue;
    }
    if (con_type != 0 && con_type != 1 && con_type != 2) {
      // Due at every pass.
      w.db.db_query("update auto_ussd set last_time=now(), next_time='%u' where id=%d",
                    static_cast<unsigned>(time_after(now, int64_t{col_int(plan, kCrontime)} * 60)),
                    id);
      run_lines(w, plan);
      continue;
    }
    const int32_t due = col_int(plan, con_type == 2 ? kFixedNextTime : kNextTime);
    const auto served = s.served.find(id);
    auto ran_here = [&](int32_t t) { return served != s.served.end() && served->second == t; };
    if (static_cast<uint32_t>(due) <= static_cast<uint32_t>(now)) {
      // Its stored time has come. Run once for it; moving it on is tried
      // again at the next pass if the database refused it.
      if (!ran_here(due)) {
        run_lines(w, plan);
        s.served[id] = due;
      }
      move_on(w, plan, due, now);
      continue;
    }
    const int32_t last = col_int(plan, kLastDue);
    if (last > since && last <= now && !ran_here(last)) {
      // Another instance ran a time that came since the previous pass here.
      run_lines(w, plan);
      s.served[id] = last;
    }
  }
  s.auto_check_time = now;
}

}  // namespace

void auto_ussd_init(Worker& w) {
  const int32_t now = w.clock.now();
  DbResult res = w.db.db_query_store_result("select id,crontime,next_time from auto_ussd");
  if (!res) {
    printf("auto ussd init error !\n");
    return;
  }
  srand(static_cast<unsigned>(now));
  while (MYSQL_ROW row = db_fetch_row(res)) {
    const int r = rand();
    // Spread over the next minutes, and never brought forward: a plan that
    // the web interface put later keeps its time.
    const unsigned first = static_cast<unsigned>(time_after(now, 30 + r % 300));
    w.db.db_query(
        "update auto_ussd set next_time='%u' where id=%d and (recharge_con_type=1 or "
        "recharge_con_type=0) and next_time<'%u'",
        first, col_int(row, 0), first);
  }
  // Cards this instance (or no instance) left in use are free again; a card
  // in use by another instance stays as it is until that instance has been
  // silent for kCardReleaseSeconds (the cluster's sweep frees it then).
  w.db.db_query("update recharge_card set used=0,instance='' where used=2 and instance in "
                "('%s','')",
                w.cluster.name_sql().c_str());
  db_free_result(res);
  w.plan_schedule.auto_check_time = now;
  auto_recharge_init(w);
}

void auto_ussd_update(Worker& w) {
  const int32_t now = w.clock.now();
  DbResult res = w.db.db_query_store_result("select id,crontime,next_time from auto_ussd");
  if (!res) {
    printf("auto ussd update error !\n");
    return;
  }
  while (MYSQL_ROW row = db_fetch_row(res)) {
    if (col_u32(row, 2) < static_cast<uint32_t>(now)) {
      w.db.db_query("update auto_ussd set next_time='%u' where id=%d",
                    static_cast<unsigned>(now), col_int(row, 0));
    }
  }
  db_free_result(res);
  auto_recharge_init(w);
}

void auto_ussd_check(Worker& w, int32_t now) {
  background_cmd_check(w, now);
  ussd_delay_check(w, now);
  ussd_timeout_check(w, now);
  w.sms_recharges.auto_recharge_sms_timeout_check(w, now);
  remain_count_day_check(w, now);
  printf("now_time:%u\n", static_cast<unsigned>(now));
  // The plans are walked at most every 62 s, however often the loop wakes.
  if (int64_t{w.plan_schedule.auto_check_time} + kPlanPassSeconds > now) return;
  plan_pass(w, now);
}

void add_bal_cmd(Worker& w, int32_t provider, int32_t line_id) {
  DbResult line = w.db.db_query_store_result(
      "SELECT id,name,host,port,password FROM mivo where provider='%d' and id='%d' and alive=1 "
      "and gsm_status!='LOGOUT' and instance in ('%s','')",
      provider, line_id, w.cluster.name_sql().c_str());
  MYSQL_ROW l = db_fetch_row(line);
  if (l == nullptr) return;
  DbResult plan = w.db.db_query_store_result(
      "select id,crontime,prov_id,auto_ussd,type,auto_sms_num,auto_sms_msg,group_id,"
      "auto_disconnect_after_bal,auto_ussd_step2_start_r,auto_ussd_step2,bal_delay from "
      "auto_ussd where prov_id='%d'",
      provider);
  MYSQL_ROW p = db_fetch_row(plan);
  if (p == nullptr) return;
  const int t = col_int(p, 4);
  const int bal_delay = col_int(p, 11);
  DLOG(kModule, "%d\n", t);
  if (t == 1 || t < 0) {
    DLOG(kModule, "add_sms\n");
    add_sms(w, col(p, 6), col(p, 5), line_id, provider, bal_delay);
    if (ka_line* rec = w.registry.find_by_id(line_id)) rec->bal_sms_pending = true;
  } else {
    DLOG(kModule, "add_ussd, bal delay:%d\n", bal_delay);
    UssdJobSpec s;
    s.cmd = col(p, 3);
    s.line_name = col(l, 1);
    s.password = col(l, 4);
    s.line_id = line_id;
    s.provider = col_int(p, 2);
    s.host = col(l, 2);
    s.port = col_int(l, 3);
    s.job_type = J_BAL_AFTER_RECHARGE;
    s.group_id = col_int(p, 7);
    s.exit_after = col_int(p, 8);
    s.delay = bal_delay;
    s.auto_id = col_int(p, 0);
    auto_ussd_calloc(w, s);
  }
}

void add_sms0(Worker& w, const char* text, const char* number, int32_t line_id, int32_t provider,
              int delay, int resend) {
  if (text == nullptr || text[0] == '\0' || number == nullptr || number[0] == '\0' ||
      line_id == 0) {
    return;
  }
  // Built whole; the text and number are escaped and cut to their columns.
  std::string sql = "insert into message (type,msg,crontime,tel,mivoid,prov, resend) VALUES (4, '";
  sql += w.db.esc(utf8_prefix(text, 65535));
  sql += "'," + std::to_string(time_after(w.clock.now(), delay)) + ",'";
  sql += w.db.esc(utf8_prefix(number, 16777215));
  sql += "','" + std::to_string(line_id) + "','" + std::to_string(provider) + "','" +
         std::to_string(resend) + "')";
  // Queued: the scheduler runs at the end of this pass, so it leaves at once.
  if (w.db.db_query("%s", sql.c_str()) == 0) w.job_queued = true;
}

void add_sms(Worker& w, const char* text, const char* number, int32_t line_id, int32_t provider,
             int delay) {
  add_sms0(w, text, number, line_id, provider, delay, 0);
}

void remain_count_day_check(Worker& w, int32_t now) {
  PlanSchedule& s = w.plan_schedule;
  if (s.this_day == 0) {
    DbResult res = w.db.db_query_store_result("select this_day from `system` limit 1");
    if (MYSQL_ROW row = db_fetch_row(res)) {
      s.this_day = col_int(row, 0);
      DLOG(kModule, "this day is %d", s.this_day);
    }
  }
  const int32_t d = now / 86400;
  if (d == s.this_day || now < s.day_retry_at) return;
  DLOG(kModule, "change day:%d", d);
  // The day's mark lives in the `system` row, which the web interface may
  // not have written yet (db/schema.sql makes none): without one, the row
  // the web interface would make first (id 1, every setting at its
  // default, as with no row) is made, only where the table is empty.
  if (w.db.db_query("insert ignore into `system` (id) select 1 from dual where not exists "
                    "(select 1 from `system`)") == 0 &&
      w.db.affected_rows() == 1) {
    WriteToLog("table system was empty: a row with the defaults was made for the daily reset");
  }
  // The day's allowances are reset by one statement with the day's mark,
  // which only changes anything where the mark is another day: one instance
  // resets them, once.
  if (w.db.db_query("update mivo,`system` set mivo.remain_count_d=mivo.count_limit_d,"
                    "`system`.this_day=%d where `system`.this_day!=%d",
                    d, d) != 0) {
    s.day_retry_at = now + 60;  // tried again, not at every wake-up
    return;
  }
  s.this_day = d;
}

bool fixed_time_readable(std::string_view ft) {
  auto two = [&](size_t at, int max) {
    return at + 2 <= ft.size() && is_digit(ft[at]) && is_digit(ft[at + 1]) &&
           (ft[at] - '0') * 10 + (ft[at + 1] - '0') <= max;
  };
  bool digits_only = !ft.empty();
  for (char c : ft) digits_only = digits_only && is_digit(c);
  if (digits_only && ft.size() == 8) {
    return two(0, 31) && ft.substr(0, 2) != "00" && two(2, 23) && two(4, 59) && two(6, 59);
  }
  if (digits_only && ft.size() == 6) return two(0, 23) && two(2, 59) && two(4, 59);
  // H:MM or HH:MM, optionally :SS.
  const size_t colon = ft.find(':');
  if (colon != 1 && colon != 2) return false;
  const bool hour_ok = colon == 1 ? is_digit(ft[0]) : two(0, 23);
  if (!hour_ok || !two(colon + 1, 59)) return false;
  const size_t rest = colon + 3;
  if (rest == ft.size()) return true;
  return ft[rest] == ':' && two(rest + 1, 59) && rest + 3 == ft.size();
}

void update_next_fixed_time(Worker& w, int32_t plan_id, const char* fixed_time) {
  DLOG_STEP(kModule);
  const std::string next = next_fixed_time_sql(w, fixed_time != nullptr ? fixed_time : "");
  if (next.empty()) return;
  w.db.db_query("update auto_ussd set fixed_next_time=%s where id='%d'", next.c_str(), plan_id);
}

}  // namespace zovezeri
