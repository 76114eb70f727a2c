// Small text helpers of the USSD subsystem: bounded copies that cut at a
// UTF-8 character boundary, and containment tests.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace zovezeri {

// The longest prefix of `s` of at most `max` bytes that ends on a character
// boundary.
inline std::string_view utf8_prefix(std::string_view s, size_t max) {
  if (s.size() <= max) return s;
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

// Copies at most N - 1 bytes of `src` into `dst`, cut at a character
// boundary, and terminates it.
template <size_t N>
void copy_cut(char (&dst)[N], std::string_view src) {
  const std::string_view s = utf8_prefix(src, N - 1);
  memcpy(dst, s.data(), s.size());
  dst[s.size()] = '\0';
}

// Whether `hay` contains `needle`; an empty needle is contained in every text.
inline bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

}  // namespace zovezeri
