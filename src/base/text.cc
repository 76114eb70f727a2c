/*
 * Byte-level text helpers for datagram fields and logs: UTF-8 checks and cuts that never split a
 * character, integer readers that clamp or refuse values beyond 32 bits, a printf into
 * std::string, and filters for numbers, blanks and control bytes. The integer readers take [p,
 * end) bounds.
 */
#include "base/text.h"

#include <cstring>

namespace zovezeri {
namespace {

// The length of the UTF-8 sequence that starts with `lead`; 0 when `lead`
// cannot start one.
size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  // 0xC0 and 0xC1 are left out because they could only start over-long forms; 0xF5 and up would
  // pass U+10FFFF.
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Reads the digits; `v` stops growing once it is past every 32-bit value.
std::optional<int64_t> read_int(const char* p, const char* end, const char** next) {
  while (p < end && is_space(*p)) ++p;
  bool negative = false;
  // A sign not followed by a digit is no number.
  if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
  if (p >= end || *p < '0' || *p > '9') return std::nullopt;
  int64_t v = 0;
  for (; p < end && *p >= '0' && *p <= '9'; ++p) {
    // Once v passes INT32_MAX + 1, the remaining digits are consumed but not added, so v cannot
    // overflow however many digits follow.
    if (v <= int64_t{INT32_MAX} + 1) v = v * 10 + (*p - '0');
  }
  if (next != nullptr) *next = p;
  return negative ? -v : v;
}

}  // namespace

size_t utf8_cut_len(std::string_view s, size_t max) {
  if (s.size() <= max) return s.size();
  // Step back over at most three continuation bytes to the character's
  // lead; keep the cut there when that character would not fit whole.
  size_t cut = max;
  size_t back = 0;
  // Example: "aé" is 61 C3 A9; with max 2, s[2] is a continuation, its lead C3 needs 2 bytes, and
  // 1 + 2 > 2, so the cut is 1.
  while (back < 3 && cut - back > 0 && is_continuation(static_cast<unsigned char>(s[cut - back]))) {
    ++back;
  }
  if (back == 0) return cut;
  const size_t lead = cut - back;
  const size_t need = sequence_length(static_cast<unsigned char>(s[lead]));
  if (need == 0) return cut;  // no UTF-8 here: cut by count
  return lead + need <= max ? lead + need : lead;
}

bool utf8_valid(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    const size_t n = sequence_length(*p);
    if (n == 0 || static_cast<size_t>(end - p) < n) return false;
    for (size_t i = 1; i < n; ++i) {
      if (!is_continuation(p[i])) return false;
    }
    // No over-long forms, no surrogates, nothing past U+10FFFF.
    if (n == 3 && ((p[0] == 0xE0 && p[1] < 0xA0) || (p[0] == 0xED && p[1] > 0x9F))) return false;
    if (n == 4 && ((p[0] == 0xF0 && p[1] < 0x90) || (p[0] == 0xF4 && p[1] > 0x8F))) return false;
    p += n;
  }
  return true;
}

std::optional<int32_t> read_int_saturated(const char* p, const char* end, const char** next) {
  const std::optional<int64_t> v = read_int(p, end, next);
  if (!v) return std::nullopt;
  if (*v > INT32_MAX) return INT32_MAX;
  if (*v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(*v);
}

std::optional<int32_t> read_int_exact(const char* p, const char* end, const char** next) {
  const std::optional<int64_t> v = read_int(p, end, next);
  // Unlike the saturated reader, a value past the 32-bit range counts as no number.
  if (!v || *v > INT32_MAX || *v < INT32_MIN) return std::nullopt;
  return static_cast<int32_t>(*v);
}

int32_t to_int_saturated(const char* text) {
  if (text == nullptr) return 0;
  return read_int_saturated(text, text + strlen(text)).value_or(0);
}

std::string strprintf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list again;
  va_copy(again, ap);
  // The sizing call consumes ap, hence the copy; out.size() + 1 lets vsnprintf write its zero into
  // the string's own terminator slot.
  const int n = vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  // A format error (negative n) yields an empty string.
  std::string out(n > 0 ? n : 0, '\0');
  vsnprintf(out.data(), out.size() + 1, fmt, again);
  va_end(again);
  return out;
}

std::string escape_apostrophes(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  for (char c : text) {
    if (c == '\'') out += '\\';
    out += c;
  }
  return out;
}

bool sendable_number(std::string_view number) {
  // A number with an embedded zero byte is refused; otherwise one digit anywhere is enough, so "+1
  // x" passes.
  if (number.find('\0') != std::string_view::npos) return false;
  for (char c : number) {
    if (c >= '0' && c <= '9') return true;
  }
  return false;
}

std::string_view trim_blanks(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r\n";
  const size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  // Example: " ab\n" gives first 1 and last 2, so "ab".
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

std::string loggable(std::string_view text, size_t max) {
  std::string out(utf8_cut(text, max));
  for (char& c : out) {
    // Control bytes and DEL become '?', keeping a logged text on one line.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return out;
}

}  // namespace zovezeri
