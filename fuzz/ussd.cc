// A line's USSD reply ("USSD <send id> <text>"), the own-number cut out of
// it, and the comma lists of ids that job rows carry.
#include <cctype>
#include <string>
#include <string_view>

#include "fuzz/fuzz_target.h"
#include "lines/number_discovery.h"
#include "outbound/scheduler.h"
#include "ussd/ussd_reply.h"

FUZZ_TARGET(ussd) {
  using namespace zovezeri;
  const std::string in(reinterpret_cast<const char*>(data), size);
  const UssdReply r = parse_ussd_reply(in.data(), in.size());
  if (r.text.size() > kUssdReplyChars) __builtin_trap();

  // Prefix and postfix from the input itself: "<prefix>\x01<postfix>\x01<reply>".
  const size_t a = in.find('\x01');
  const size_t b = a == std::string::npos ? a : in.find('\x01', a + 1);
  if (b != std::string::npos) {
    std::string number;
    const std::string_view v(in);
    if (cut_number(v.substr(b + 1), v.substr(0, a), v.substr(a + 1, b - a - 1), &number) &&
        number.size() > 63) {
      __builtin_trap();
    }
  }

  // A database text rebuilt as a list of integers: digits, '-' and commas only.
  for (char c : id_list(in.c_str())) {
    if (!isdigit(static_cast<unsigned char>(c)) && c != ',' && c != '-') __builtin_trap();
  }
  return 0;
}
