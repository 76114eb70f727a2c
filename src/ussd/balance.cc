#include "ussd/balance.h"

#include <cctype>
#include <cstdarg>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/worker.h"
#include "lines/background_cmd.h"
#include "notify/notify.h"
#include "store/log.h"
#include "ussd/card_recharge.h"
#include "ussd/plan_schedule.h"
#include "ussd/recharge_plans.h"
#include "ussd/ussd_jobs.h"
#include "ussd/ussd_text.h"

namespace zovezeri {
namespace {
constexpr const char* kModule = "auto_ussd";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A float as a whole number, held at the 32-bit limits.
int whole(float f) {
  if (std::isnan(f)) return 0;
  if (f >= 2147483647.0f) return INT32_MAX;
  if (f <= -2147483648.0f) return INT32_MIN;
  return static_cast<int>(f);
}

// printf into a string, cut at a character boundary to `max` bytes.
std::string notice(size_t max, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
std::string notice(size_t max, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  va_copy(ap2, ap);
  const int n = vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string s(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) vsnprintf(s.data(), s.size() + 1, fmt, ap2);
  va_end(ap2);
  return std::string(utf8_prefix(s, max));
}

// The warning's SMS to every non-empty item of the comma-separated list
// (blanks are kept: " " is a number of its own), then its mail.
void notify_low(Worker& w, const recharge_plan& p, const std::string& text, int line_id,
                int provider) {
  const int32_t sender = p.report_line != 0 ? p.report_line : line_id;
  const std::string_view list = p.send_sms;
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(',', start);
    if (end == std::string_view::npos) end = list.size();
    if (end > start) {
      const std::string number(list.substr(start, end - start));
      add_sms(w, text.c_str(), number.c_str(), sender, provider, 0);
    }
    start = end + 1;
  }
  send_mail(w, p.send_email, "Low Balance", text.c_str());
}

// Disable the SIM, or recharge it (calls stopped meanwhile when the plan
// says so). `callout_always`: stop calls even when no recharge started.
void act_low(Worker& w, recharge_plan& p, int line_id, int provider, bool callout_always) {
  if (p.disable_if_low_bal != 0) {
    background_cmd_calloc(w, line_id, "disable_sim", nullptr, 10);
    return;
  }
  p.attempts = 2;
  const int r = do_recharge(w, p.recharge_type, line_id, provider, p.recharge_line,
                            p.recharge_prefix, p.recharge_suffix, p.recharge_ok_r,
                            p.recharge_ok_r2, p.recharge_sms_num, p.reset_remain);
  if ((r == 0 || callout_always) && p.disable_callout_when_bal != 0) {
    background_cmd_calloc(w, line_id, "callout_ctl", "0", 10);
  }
}

// A low reading soon after a confirmed recharge of the line: the network
// may not have credited the SIM yet, so no warning and no card; logged once
// per cool-down.
bool inside_cooldown(Worker& w, int line_id, const char* line_name, float b) {
  bool first = false;
  if (!w.recharge_plans.in_cooldown(line_id, w.clock.now(), w.cfg.rechargecooldown, &first)) {
    return false;
  }
  if (first) {
    WriteToLog("line %d (%s): balance %f inside the recharge cool-down of %d s, no warning and "
               "no recharge",
               line_id, line_name, static_cast<double>(b), w.cfg.rechargecooldown);
  }
  return true;
}

void zero_balance(Worker& w, recharge_plan& p, int line_id, const char* line_name,
                  int provider) {
  const ka_line* rec = w.registry.find_by_id(line_id);
  DLOG(kModule, "Balance is 0");
  w.db.db_query("update mivo set bal='0', bal_time=now() where id=%d", line_id);
  if (inside_cooldown(w, line_id, line_name, 0)) return;
  const std::string text =
      notice(kNoticeChars, "ID:%s, balance of SIM(%s) is %d, less than the limit %f.(From SMS Server)",
             line_name, rec != nullptr ? rec->num : "", 0, static_cast<double>(p.limit));
  notify_low(w, p, text, line_id, provider);
  act_low(w, p, line_id, provider, true);
}

}  // namespace

float get_bal(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && isspace(static_cast<unsigned char>(s[i])) != 0) ++i;
  std::string num;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) num += s[i++];
  size_t digits = 0;
  // Enough digits for any float; the rest of a longer run only scales it.
  int extra = 0;
  auto take_digits = [&](bool before_point) {
    while (i < s.size() && is_digit(s[i])) {
      if (num.size() < 200) {
        num += s[i];
      } else if (before_point) {
        ++extra;
      }
      ++digits;
      ++i;
    }
  };
  take_digits(true);
  // The whole part may be grouped in thousands: a comma or point followed
  // by exactly three digits and then another separator or the end of the
  // number. Once one kind groups, the other kind is the decimal mark; a
  // whole part of zeros is never grouped ("0.125"). Any other separator
  // followed by a digit is the decimal mark; a third kind of text ends the
  // number.
  const bool zero_whole = num.find_first_not_of("+-0") == std::string::npos;
  char grouping = 0;
  while (i < s.size() && (s[i] == ',' || s[i] == '.')) {
    const char sep = s[i];
    size_t j = i + 1;
    while (j < s.size() && is_digit(s[j])) ++j;
    const size_t group = j - (i + 1);
    if (digits > 0 && !zero_whole && group == 3 && (grouping == 0 || grouping == sep)) {
      grouping = sep;
      ++i;
      take_digits(true);
      continue;
    }
    if (group > 0 || digits > 0) {
      num += '.';
      ++i;
      take_digits(false);
    }
    break;
  }
  if (digits == 0) return 0;
  if (i + 1 < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    size_t j = i + 1;
    std::string exp = "e";
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) exp += s[j++];
    if (j < s.size() && is_digit(s[j])) {
      int e = 0;  // held far past any float exponent
      while (j < s.size() && is_digit(s[j])) {
        if (e < 100000) e = e * 10 + (s[j] - '0');
        ++j;
      }
      num += exp + std::to_string(e);
    }
  }
  double v = strtod(num.c_str(), nullptr);
  if (extra > 0) v *= std::pow(10.0, extra);
  if (std::isnan(v)) return 0;
  if (v > FLT_MAX) return FLT_MAX;
  if (v < -FLT_MAX) return -FLT_MAX;
  return static_cast<float>(v);
}

int check_bal_and_recharge(Worker& w, recharge_plan& p, std::string_view pattern,
                           std::string_view text, int line_id, const char* line_name,
                           int provider, int after_recharge) {
  ka_line* rec = w.registry.find_by_id(line_id);
  DLOG(kModule, "need:%d", after_recharge);
  const bool number_first = !text.empty() && is_digit(text[0]) && pattern == "%";
  size_t at = std::string_view::npos;
  std::string_view suffix;
  if (!number_first) {
    at = text.find(pattern);
    if (at == std::string_view::npos) {
      if (pattern.size() <= 1 || pattern[0] != '%') return -1;
      suffix = pattern.substr(1);
      at = text.find(suffix);
      if (at == std::string_view::npos) return -1;
    }
  }
  const std::string pat(pattern);
  DLOG(kModule, "bal_msg:%s", pat.c_str());
  float b = 0;
  if (number_first) {
    b = get_bal(text);
  } else if (suffix.empty()) {
    size_t i = at + pattern.size();
    while (i < text.size() && text[i] == ' ') ++i;
    b = get_bal(text.substr(i));
  } else {
    // The number precedes the suffix: back over blanks, then over digits,
    // points and commas and a sign before them, never before the text's
    // first character.
    size_t k = at;
    while (k > 0 && text[k - 1] == ' ') --k;
    size_t m = k;
    while (m > 0 && (is_digit(text[m - 1]) || text[m - 1] == '.' || text[m - 1] == ',')) --m;
    const bool has_digit =
        text.substr(m, k - m).find_first_of("0123456789") != std::string_view::npos;
    if (m > 0 && (text[m - 1] == '-' || text[m - 1] == '+')) --m;
    if (m > 0 && has_digit) b = get_bal(text.substr(m));
  }
  w.db.db_query("update mivo set bal='%f', bal_time=now() where id=%d", static_cast<double>(b),
                line_id);
  DLOG(kModule, "Balance of SIM is %f, the limit %d", static_cast<double>(b), whole(p.limit));
  if (b <= p.limit) {
    if (inside_cooldown(w, line_id, line_name, b)) return 0;
    const std::string note = notice(
        kNoticeChars, "ID:%s, balance of SIM(%s) is %f, less than the limit %f.(From SMS Server)",
        line_name, rec != nullptr ? rec->num : "", static_cast<double>(b),
        static_cast<double>(p.limit));
    notify_low(w, p, note, line_id, provider);
    act_low(w, p, line_id, provider, false);
    return 0;
  }
  if (after_recharge != 0 && p.ussd2[0] != '\0' && rec != nullptr && rec->host[0] != '\0' &&
      rec->port != 0) {
    UssdJobSpec s;
    s.cmd = p.ussd2;
    s.line_name = line_name;
    s.password = rec->password.c_str();
    s.line_id = line_id;
    s.provider = p.prov_id;
    s.host = rec->host;
    s.port = rec->port;
    s.job_type = J_USSD2;
    s.group_id = p.group_id;
    auto_ussd_calloc(w, s);
  } else if (p.disable_callout_when_bal != 0) {
    background_cmd_calloc(w, line_id, "callout_ctl", "1", 0);
  }
  return 0;
}

int check_return_msg(Worker& w, std::string_view text, int kind, int line_id, int provider,
                     const char* line_name, int group_id, int after_recharge) {
  if (line_name == nullptr) line_name = "";
  const std::string t(text);  // terminated, for the traces
  for (recharge_plan& p : w.recharge_plans.auto_recharge_head) {
    DLOG(kModule, "%s %s, type=%d type=%d now->group_id:%d group_id:%d", t.c_str(), p.bal_chars,
         kind, p.kind, p.group_id, group_id);
    if (p.kind != kind || p.prov_id != provider || (p.group_id != 0 && p.group_id != group_id)) {
      continue;
    }
    const std::string_view chars = p.bal_chars;
    DLOG(kModule, "%s %s %d %s", t.c_str(), p.bal_chars,
         !text.empty() && is_digit(text[0]) && chars == "%" ? 1 : 0, p.zero_chars);
    if (p.zero_chars[0] != '\0' && contains(text, p.zero_chars)) {
      zero_balance(w, p, line_id, line_name, provider);
      return 0;
    }
    size_t start = 0;
    while (start <= chars.size()) {
      size_t end = chars.find('|', start);
      if (end == std::string_view::npos) end = chars.size();
      if (end > start &&
          check_bal_and_recharge(w, p, chars.substr(start, end - start), text, line_id,
                                 line_name, provider, after_recharge) == 0) {
        return 0;
      }
      start = end + 1;
    }
  }
  DLOG(kModule, "not find!\n");
  return -1;
}

}  // namespace zovezeri
