// Own-number discovery: a logged-in line that reports no number gets its
// SIM's number asked from the network by the provider's USSD code (five
// attempts per SIM, counted in `mivo.auto_num_c`, and at most five per SIM
// and UTC day, counted in `mivo.auto_num_d`), cut out of the reply with the
// provider's prefix and postfix, and told to the gateway by "set_num".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zovezeri {

struct Worker;

inline constexpr int kNumAttempts = 5;

// After a full LOGIN keepalive with an empty number: starts an attempt when
// the line qualifies and its SIM has attempts left, in all and today. 0 when the line qualified, -1
// when not.
int auto_get_num_start_check(Worker& w, const char* name);
// The reply of a discovery job: queues "set_num" with the number found.
void get_num(Worker& w, int32_t line_id, int32_t provider, const char* text);
// The number in `reply` between `prefix` and `postfix` (either may be
// empty), at most 63 bytes; none when a prefix is given and absent.
bool cut_number(std::string_view reply, std::string_view prefix, std::string_view postfix,
                std::string* number);

}  // namespace zovezeri
