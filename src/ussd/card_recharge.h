// Card recharge: starts a recharge of a line (a card dialled by USSD, the
// line's number dialled from another line, or a card sent by SMS) and judges
// the replies of the recharge and secondary-USSD jobs.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zovezeri {

struct Worker;
struct ussd_job;
struct ka_line;
struct recharge_plan;

// A recharge code (prefix, card code or number, suffix) is cut to this many
// bytes.
inline constexpr size_t kRechargeCodeChars = 159;

// 0 when the request was handled (a job or SMS started, or nothing to do),
// -1 when nothing was started because something was missing.
int do_recharge(Worker& w, int recharge_type, int32_t line_id, int32_t provider,
                int32_t recharge_line, const char* prefix, const char* suffix,
                const char* ok_match1, const char* ok_match2, const char* sms_num,
                int reset_remain);

// The reply to a recharge or secondary-USSD job (types 2, 3, 4, 5, 9, 10):
// 0 when it was judged and recorded, -1 when it was left to the caller, who
// then records it as a plain reply. `line` and `plan` may be null.
int recharge_reply_check(Worker& w, ussd_job& job, ka_line* line, recharge_plan* plan,
                         const char* text, int status);

}  // namespace zovezeri
