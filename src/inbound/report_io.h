// Reading and answering the lines' reports.
//
// FieldScan is a bounded reader for the "label:value;" fields.
// Each step reads from the current position and never past `end`; a step
// that does not match leaves its output untouched and returns false, so a
// chain `s.lit(..) && s.num(..) && ...` fills the fields in order and stops
// at the first one that does not match, the way the gateways' formats have
// always been read:
//   lit       the literal text
//   num       an integer: blanks, a sign, at least one digit (saturates at
//             the 32-bit limits instead of wrapping)
//   until     1 to `max` bytes up to (not including) `stop`; a longer value
//             is cut at `max` and the rest stays unread
//   token     blanks skipped, then 1 to `max` bytes up to the next blank
//   skip_to   1 or more bytes up to (not including) `stop`, discarded
//
// Lifetime: a FieldScan only points into the caller's datagram.
#pragma once

#include <cctype>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "base/datagram.h"
#include "base/net.h"
#include "core/worker.h"
#include "store/log.h"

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
    const char* q = p_;
    while (q < end_ && isspace(static_cast<unsigned char>(*q))) ++q;
    bool neg = false;
    if (q < end_ && (*q == '+' || *q == '-')) neg = *q++ == '-';
    const char* digits = q;
    int64_t v = 0;
    for (; q < end_ && *q >= '0' && *q <= '9'; ++q) {
      if (v <= INT32_MAX) v = v * 10 + (*q - '0');
    }
    if (q == digits) return false;
    if (neg) v = -v;
    *out = v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : static_cast<int32_t>(v);
    p_ = q;
    return true;
  }

  bool until(char stop, size_t max, std::string* out) {
    const char* q = p_;
    while (q < end_ && *q != stop && static_cast<size_t>(q - p_) < max) ++q;
    if (q == p_) return false;
    out->assign(p_, q);
    p_ = q;
    return true;
  }

  bool token(size_t max, std::string* out) {
    const char* q = p_;
    while (q < end_ && isspace(static_cast<unsigned char>(*q))) ++q;
    const char* start = q;
    while (q < end_ && !isspace(static_cast<unsigned char>(*q)) &&
           static_cast<size_t>(q - start) < max) {
      ++q;
    }
    if (q == start) return false;
    out->assign(start, q);
    p_ = q;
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

// End of a datagram's text part: its first zero byte, or its last byte.
inline const char* text_end(const char* text, size_t len) { return text + strnlen(text, len); }

// `text` with a backslash before every apostrophe and nothing else changed:
// the form the balance evaluation and the forwarding scripts take.
inline std::string escape_apostrophes(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  for (char c : text) {
    if (c == '\'') out += '\\';
    out += c;
  }
  return out;
}

// printf into a string of the needed length.
inline std::string strprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
inline std::string strprintf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list again;
  va_copy(again, ap);
  const int n = vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string out(n > 0 ? n : 0, '\0');
  vsnprintf(out.data(), out.size() + 1, fmt, again);
  va_end(again);
  return out;
}

// Sends `text` back to the datagram's sender; a failed send is logged as
// `failure` and not retried.
inline void send_reply(Worker& w, const Datagram& d, const std::string& text,
                       const char* failure = "sendto err") {
  if (send_datagram(w.phpsock, d.from, d.fromlen, text) < 0) WriteToLog("%s", failure);
}

}  // namespace zovezeri
