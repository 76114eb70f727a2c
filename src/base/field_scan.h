// FieldScan: a bounded reader for the "label:value;" fields of the lines'
// datagrams.
//
// Each step reads from the current position and never past `end`; a step
// that does not match leaves its output untouched and returns false, so a
// chain `s.lit(..) && s.num(..) && ...` fills the fields in order and stops
// at the first one that does not match, the way the gateways' formats have
// always been read:
//   lit       the literal text
//   num       an integer: blanks, a sign, at least one digit (saturates at
//             the 32-bit limits instead of wrapping)
//   until     1 to `max` bytes up to (not including) `stop`; a longer value
//             is cut at `max`, never inside a UTF-8 character, and the rest
//             stays unread
//   token     blanks skipped, then 1 to `max` bytes up to the next blank,
//             cut the same way
//   skip_to   1 or more bytes up to (not including) `stop`, discarded
//
// Lifetime: a FieldScan only points into the caller's datagram.
#pragma once

#include <cctype>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "base/text.h"

namespace zovezeri {

class FieldScan {
 public:
  FieldScan(const char* begin, const char* end) : p_(begin), end_(end) {}

  const char* pos() const { return p_; }

  bool lit(std::string_view s) {
    if (static_cast<size_t>(end_ - p_) < s.size() || memcmp(p_, s.data(), s.size()) != 0) {
      return false;
    }
    p_ += s.size();
    return true;
  }

  bool num(int32_t* out) {
    const char* next = nullptr;
    const std::optional<int32_t> v = read_int_saturated(p_, end_, &next);
    if (!v) return false;
    *out = *v;
    p_ = next;
    return true;
  }

  bool until(char stop, size_t max, std::string* out) {
    const char* q = p_;
    while (q < end_ && *q != stop) ++q;
    const size_t n = utf8_cut_len(std::string_view(p_, q - p_), max);
    if (n == 0) return false;
    out->assign(p_, n);
    p_ += n;
    return true;
  }

  bool token(size_t max, std::string* out) {
    const char* start = p_;
    while (start < end_ && isspace(static_cast<unsigned char>(*start))) ++start;
    const char* q = start;
    while (q < end_ && !isspace(static_cast<unsigned char>(*q))) ++q;
    const size_t n = utf8_cut_len(std::string_view(start, q - start), max);
    if (n == 0) return false;
    out->assign(start, n);
    p_ = start + n;
    return true;
  }

  bool skip_to(char stop) {
    const char* q = p_;
    while (q < end_ && *q != stop) ++q;
    if (q == p_) return false;
    p_ = q;
    return true;
  }

 private:
  const char* p_;
  const char* end_;
};

}  // namespace zovezeri
