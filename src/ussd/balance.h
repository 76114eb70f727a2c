// Balance evaluation: reads a balance out of a text (an SMS, a pushed USSD
// text, the last reply of a balance query) with the recharge plans'
// patterns, stores it on the line and acts on a low balance: the warning by
// SMS and mail, then the SIM disabled or a recharge started.
#pragma once

#include <string_view>

namespace zovezeri {

struct Worker;
struct recharge_plan;

// The warnings are cut (at a character boundary) to this many bytes.
inline constexpr size_t kNoticeChars = 160;

// `kind` 0 for a USSD text, 1 for an SMS; `after_recharge` non-zero when the
// text answers the balance query that follows a recharge. 0 when a plan took
// the text, -1 when none did. The text is only read.
int check_return_msg(Worker& w, std::string_view text, int kind, int line_id, int provider,
                     const char* line_name, int group_id, int after_recharge);

// One balance pattern of one plan: "%" alone (the text begins with the
// number), a text the number follows, or "%" and a suffix the number
// precedes. 0 when it applied (and the balance was stored and acted on), -1
// when it did not apply.
int check_bal_and_recharge(Worker& w, recharge_plan& plan, std::string_view pattern,
                           std::string_view text, int line_id, const char* line_name,
                           int provider, int after_recharge);

// The decimal number at the start of `s` (leading white space skipped,
// optional sign, digits, a decimal comma or point, optional exponent);
// thousands separators are read as such: a comma or point followed by
// exactly three digits and then another separator or the end of the number
// ("1,234.50" is 1234.5, "0,80" is 0.8). 0 when there is none. Held inside
// the float range.
float get_bal(std::string_view s);

}  // namespace zovezeri
