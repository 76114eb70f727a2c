// The USSD plan schedule: the clock of the USSD automation. After every
// wake-up it drives the background commands, the USSD jobs' pacing and
// time-outs, the SMS-recharge time-outs and the daily SMS allowance reset;
// at most every 62 s it walks the `auto_ussd` plans and starts the balance
// queries (by USSD or SMS) and scheduled recharges that are due.
//
// Lifetime: owned by the worker (`Worker::plan_schedule`); the plans' own
// schedule lives in their rows.
#pragma once

#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace zovezeri {

struct Worker;

inline constexpr int32_t kPlanPassSeconds = 62;

struct PlanSchedule {
  int32_t auto_check_time = 0;  // last walk over the plans
  int32_t this_day = 0;         // day number of the latest daily reset
  int32_t day_retry_at = 0;     // after a reset the database refused: not before
  // Fixed-time plans already logged for a time that cannot be read.
  std::unordered_set<int32_t> unreadable_fixed_time;
  // The stored due time (`next_time`, or `fixed_next_time` of a fixed-time
  // plan) of each plan's latest run for this instance's lines. The stored
  // time is the schedule: a plan runs once it has come, and the run moves
  // it on by a conditional update that leaves a time the web interface
  // wrote meanwhile as it is. With several instances, the one whose pass
  // comes first moves it and records the time it ran in `last_due`; the
  // others run that time for their own lines at their next pass.
  std::unordered_map<int32_t, int32_t> served;
};

// Whether a plan's `fixed_time` can be read: 8 digits DDHHMMSS (a monthly
// time, day 01 to 31), or a time of day H:MM, H:MM:SS (one or two hour
// digits) or HHMMSS. Empty text, the column's default, cannot.
bool fixed_time_readable(std::string_view fixed_time);

// Start-up: spread the first runs of the interval plans that are due
// (never bringing one forward), free reserved cards, load the recharge plans.
void auto_ussd_init(Worker& w);
// The web interface changed the plans: overdue plans become due, the
// recharge plans are reloaded.
void auto_ussd_update(Worker& w);
// The periodic check, after every wake-up, with the pass's time.
void auto_ussd_check(Worker& w, int32_t now);
// The balance query of one line after a recharge.
void add_bal_cmd(Worker& w, int32_t provider, int32_t line_id);
// Queues an SMS (a `message` row of type 4) through a line, due in `delay`
// seconds. Nothing for an empty text or number or line 0.
void add_sms0(Worker& w, const char* text, const char* number, int32_t line_id, int32_t provider,
              int delay, int resend);
void add_sms(Worker& w, const char* text, const char* number, int32_t line_id, int32_t provider,
             int delay);
// Gives every line its daily allowance back when the UTC day changed (and
// at a start on a new day), once among instances, with or without a
// `system` row: one with the defaults is made where there is none.
void remain_count_day_check(Worker& w, int32_t now);
// Stores the next fixed-time run of a plan: `fixed_time` of 8 digits is a
// monthly DDHHMMSS, the other readable forms a time of day; a time that
// cannot be read changes nothing.
void update_next_fixed_time(Worker& w, int32_t plan_id, const char* fixed_time);

}  // namespace zovezeri
