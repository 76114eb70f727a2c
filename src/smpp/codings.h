// The texts of SMPP short messages and UTF-8: data_coding 0 (the GSM 7-bit
// default alphabet with its extension table, one septet a byte as SMPP
// carries it, or Latin-1 where the settings say so), 1 (ASCII), 3 (Latin-1)
// and 8 (UCS-2, big-endian, with surrogate pairs for the characters beyond
// the Basic Multilingual Plane).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zovezeri::smpp {

inline constexpr uint8_t kCodingGsm = 0;
inline constexpr uint8_t kCodingAscii = 1;
inline constexpr uint8_t kCodingLatin1 = 3;
inline constexpr uint8_t kCodingUcs2 = 8;

// `bytes` in `data_coding` as UTF-8; none for a coding this server does not
// take, or bytes the coding cannot hold (a septet above 0x7f, a byte above
// 0x7f in ASCII, an odd length or a lone surrogate in UCS-2).
// `dcs0_latin1`: data_coding 0 is read as Latin-1.
std::optional<std::string> to_utf8(uint8_t data_coding, std::string_view bytes,
                                   bool dcs0_latin1 = false);

// UTF-8 as unpacked GSM 7-bit septets (the extension table's characters as
// two), or none when a character is in neither table.
std::optional<std::string> utf8_to_gsm(std::string_view utf8);
// UTF-8 as UCS-2 (big-endian, surrogate pairs); none for invalid UTF-8.
std::optional<std::string> utf8_to_ucs2(std::string_view utf8);

}  // namespace zovezeri::smpp
