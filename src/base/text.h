// Small text helpers every floor uses: UTF-8 aware cuts, bounded number
// reads, printf into a string.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace zovezeri {

// The bytes of the UTF-8 character that starts with `lead` (1 for a byte
// that starts none).
inline size_t utf8_char_len(unsigned char lead) {
  return lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 1;
}

// The length of the longest start of `s` of at most `max` bytes that does
// not end inside a UTF-8 character: a cut never splits a character. Bytes
// that are no UTF-8 at all are cut by count.
size_t utf8_cut_len(std::string_view s, size_t max);
inline std::string_view utf8_cut(std::string_view s, size_t max) {
  return s.substr(0, utf8_cut_len(s, max));
}
// Copies at most N - 1 bytes of `src` into `dst`, cut between characters,
// and terminates it.
template <size_t N>
void copy_cut(char (&dst)[N], std::string_view src) {
  const std::string_view s = utf8_cut(src, N - 1);
  src.copy(dst, s.size());
  dst[s.size()] = '\0';
}
// Whether `s` is well-formed UTF-8.
bool utf8_valid(std::string_view s);

// A decimal as "%d" reads it (white space, an optional sign, at least one
// digit) from [p, end). `next`, when given, gets the position after the
// digits. The value saturates at the 32-bit limits.
std::optional<int32_t> read_int_saturated(const char* p, const char* end,
                                          const char** next = nullptr);
// The same, but a value outside the 32-bit range is refused: for numbers
// that name something (send ids, job numbers), where a held value would
// name something else.
std::optional<int32_t> read_int_exact(const char* p, const char* end, const char** next = nullptr);
// A whole text (SQL NULL or junk: 0) as an integer held at the 32-bit limits.
int32_t to_int_saturated(const char* text);

// Whether a destination number can be sent at all: it holds at least one
// digit and no NUL byte (which would cut it on its way to the line).
bool sendable_number(std::string_view number);
// `text` trimmed of the blanks (spaces, tabs, line breaks) around it.
std::string_view trim_blanks(std::string_view text);
// A form of `text` fit for one log line: control bytes (NUL included) as
// '?', cut between characters at `max` bytes.
std::string loggable(std::string_view text, size_t max = 64);

// printf into a string of the needed length.
std::string strprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// `text` with a backslash before every apostrophe and nothing else changed:
// the form the balance evaluation and the forwarding scripts take.
std::string escape_apostrophes(std::string_view text);

}  // namespace zovezeri
