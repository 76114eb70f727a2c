// Small text helpers of the USSD subsystem: cuts at a UTF-8 character
// boundary (from base/text.h) and containment tests.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#include "base/text.h"

namespace zovezeri {

// The longest prefix of `s` of at most `max` bytes that ends on a character
// boundary.
inline std::string_view utf8_prefix(std::string_view s, size_t max) { return utf8_cut(s, max); }

// Whether `hay` contains `needle`; an empty needle is contained in every text.
inline bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

}  // namespace zovezeri
