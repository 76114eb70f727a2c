// The small readers every handler shares: the field reader, UTF-8 cuts,
// bounded numbers, and the dispatcher's own parses ("START", the routing
// number, the "%s %s OK" reply).
#include <string>
#include <string_view>

#include "base/field_scan.h"
#include "base/text.h"
#include "core/dispatcher.h"
#include "fuzz/fuzz_target.h"

FUZZ_TARGET(fields) {
  using namespace zovezeri;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const char* end = text.data() + text.size();

  // A cut never grows the text, never passes `max`, and keeps valid text
  // valid.
  for (size_t max : {size_t{0}, size_t{1}, size_t{63}, size / 2, size}) {
    const size_t n = utf8_cut_len(text, max);
    if (n > max || n > size || n + 4 <= (max < size ? max : size)) __builtin_trap();
    if (utf8_valid(text) && !utf8_valid(std::string_view(text).substr(0, n))) __builtin_trap();
  }
  // The exact reader agrees with the saturating one wherever it answers.
  const auto exact = read_int_exact(text.data(), end);
  const auto held = read_int_saturated(text.data(), end);
  if (exact && (!held || *exact != *held)) __builtin_trap();

  // Field chains stop at their bounds.
  FieldScan s(text.data(), end);
  int32_t n = 0;
  std::string a, b;
  s.lit("RECEIVE:") && s.num(&n) && s.lit(";id:") && s.until(';', 64, &a) &&
      s.lit(";password:") && s.token(64, &b) && s.skip_to(':');
  if (a.size() > 64 || b.size() > 64 || s.pos() < text.data() || s.pos() > end) __builtin_trap();

  const StartCommand start = parse_start(text.c_str());
  if (start.port < 0 || start.port > 65535) __builtin_trap();
  route_id(text.c_str());
  if (fields_ok_reply(text.c_str()).size() > 63 + 63 + 4) __builtin_trap();
  return 0;
}
