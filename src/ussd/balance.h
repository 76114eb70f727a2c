// Balance evaluation: reads a balance out of a text (an SMS, a pushed USSD
// text, the last reply of a balance query) with the recharge plans'
// patterns, stores it on the line and acts on a low balance.
#pragma once

#include <string_view>

namespace zovezeri {

struct Worker;

// `kind` 0 for a USSD text, 1 for an SMS; `after_recharge` non-zero when the
// text answers the balance query that follows a recharge. 0 when a plan took
// the text, -1 when none did.
int check_return_msg(Worker& w, std::string_view text, int kind, int line_id, int provider,
                     const char* line_name, int group_id, int after_recharge);

}  // namespace zovezeri
