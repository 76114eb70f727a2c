/*
 * Converts SMS payloads between their SMPP data codings and UTF-8. to_utf8 decodes the GSM default
 * alphabet (one unpacked septet per byte), ASCII, Latin-1 and big-endian UCS-2 with surrogate
 * pairs. utf8_to_gsm and utf8_to_ucs2 go the other way, and both read their input through
 * next_utf8, which refuses malformed UTF-8. Every path returns none on a byte or character its
 * coding cannot hold, so a text is converted whole or not at all. The two GSM tables serve both
 * directions.
 */
#include "smpp/codings.h"

#include <array>

namespace zovezeri::smpp {

namespace {

// The GSM 03.38 default alphabet, septet -> code point (0x1b: the escape
// to the extension table).
// clang-format off
constexpr std::array<char32_t, 128> kGsm = {
    U'@',  U'£', U'$',  U'¥',  U'è', U'é', U'ù', U'ì', U'ò', U'Ç', U'\n', U'Ø', U'ø', U'\r', U'Å', U'å',
    U'Δ',  U'_', U'Φ',  U'Γ',  U'Λ', U'Ω', U'Π', U'Ψ', U'Σ', U'Θ', U'Ξ',  0x1b, U'Æ', U'æ', U'ß', U'É',
    U' ',  U'!', U'"',  U'#',  U'¤', U'%', U'&', U'\'', U'(', U')', U'*', U'+', U',', U'-', U'.', U'/',
    U'0',  U'1', U'2',  U'3',  U'4', U'5', U'6', U'7', U'8', U'9', U':',  U';', U'<', U'=', U'>', U'?',
    U'¡',  U'A', U'B',  U'C',  U'D', U'E', U'F', U'G', U'H', U'I', U'J',  U'K', U'L', U'M', U'N', U'O',
    U'P',  U'Q', U'R',  U'S',  U'T', U'U', U'V', U'W', U'X', U'Y', U'Z',  U'Ä', U'Ö', U'Ñ', U'Ü', U'§',
    U'¿',  U'a', U'b',  U'c',  U'd', U'e', U'f', U'g', U'h', U'i', U'j',  U'k', U'l', U'm', U'n', U'o',
    U'p',  U'q', U'r',  U's',  U't', U'u', U'v', U'w', U'x', U'y', U'z',  U'ä', U'ö', U'ñ', U'ü', U'à',
};
// clang-format on

// The extension table: the septet after 0x1b -> code point.
struct Ext {
  uint8_t septet;
  char32_t cp;
};
// Ten entries, searched linearly in both directions; '€' is septet 0x65 after the escape, so it
// costs two septets.
constexpr Ext kGsmExt[] = {{0x0a, U'\f'}, {0x14, U'^'}, {0x28, U'{'}, {0x29, U'}'}, {0x2f, U'\\'},
                           {0x3c, U'['},  {0x3d, U'~'}, {0x3e, U']'}, {0x40, U'|'}, {0x65, U'€'}};

// The code point's range picks 1 to 4 bytes; e.g. '€' U+20AC is below 0x10000 and gives 0xE2 0x82
// 0xAC.
void put_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

// The next code point of `s` at *i (moved past it); none for invalid
// UTF-8 (overlong forms, surrogates, past U+10FFFF, cut short).
std::optional<char32_t> next_utf8(std::string_view s, size_t* i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(*i);
  // n is the number of continuation bytes the lead byte announces, and min is the smallest code
  // point that length may carry. So 0xC1 0x81 (value 0x41, below 0x80) is refused as overlong.
  size_t n = 0;
  char32_t cp = 0, min = 0;
  if (c < 0x80) {
    ++*i;
    return c;
  } else if ((c & 0xe0) == 0xc0) {
    n = 1, cp = c & 0x1f, min = 0x80;
  } else if ((c & 0xf0) == 0xe0) {
    n = 2, cp = c & 0x0f, min = 0x800;
  } else if ((c & 0xf8) == 0xf0) {
    n = 3, cp = c & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  // The last continuation byte sits at *i + n, so that index must lie inside the string; a lead
  // 0xE2 with only one byte after it returns none.
  if (*i + n >= s.size()) return std::nullopt;
  for (size_t k = 1; k <= n; ++k) {
    if ((b(*i + k) & 0xc0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b(*i + k) & 0x3f);
  }
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return std::nullopt;
  *i += n + 1;
  return cp;
}

}  // namespace

std::optional<std::string> to_utf8(uint8_t data_coding, std::string_view bytes, bool dcs0_latin1) {
  std::string out;
  out.reserve(bytes.size() * 2);
  // With dcs0_latin1 set, coding 0 skips this branch and is read as Latin-1 further down.
  if (data_coding == kCodingGsm && !dcs0_latin1) {
    for (size_t i = 0; i < bytes.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(bytes[i]);
      if (c > 0x7f) return std::nullopt;
      if (c != 0x1b) {
        put_utf8(out, kGsm[c]);
        continue;
      }
      // An escape at the end stands for nothing; one before a septet the
      // extension table lacks reads as that septet (as phones show it).
      if (++i == bytes.size()) break;
      const unsigned char e = static_cast<unsigned char>(bytes[i]);
      if (e > 0x7f) return std::nullopt;
      // After an escape, septet 0x1b would look up the escape marker itself, so a space is written
      // instead. Any other septet starts as its base character and is replaced by the extension
      // entry when one exists: 0x1b 0x65 gives '€', while 0x1b 0x41 gives 'A'.
      char32_t cp = e == 0x1b ? U' ' : kGsm[e];
      for (const Ext& x : kGsmExt)
        if (x.septet == e) cp = x.cp;
      put_utf8(out, cp);
    }
    return out;
  }
  if (data_coding == kCodingAscii) {
    for (char c : bytes) {
      if (static_cast<unsigned char>(c) > 0x7f) return std::nullopt;
      out += c;
    }
    return out;
  }
  // Latin-1 bytes equal their code points, so each byte goes straight to put_utf8; 0xE9 becomes
  // 0xC3 0xA9.
  if (data_coding == kCodingLatin1 || data_coding == kCodingGsm) {
    for (char c : bytes) put_utf8(out, static_cast<unsigned char>(c));
    return out;
  }
  if (data_coding == kCodingUcs2) {
    if (bytes.size() % 2 != 0) return std::nullopt;
    for (size_t i = 0; i < bytes.size(); i += 2) {
      char32_t u =
          (static_cast<unsigned char>(bytes[i]) << 8) | static_cast<unsigned char>(bytes[i + 1]);
      // A low surrogate with no high surrogate before it is refused.
      if (u >= 0xdc00 && u <= 0xdfff) return std::nullopt;
      if (u >= 0xd800 && u <= 0xdbff) {
        // A high surrogate needs its low partner in the next two bytes. For example, 0xD83D 0xDE00
        // combines to 0x10000 + (0x3D << 10) + 0x200 = U+1F600, and i then moves past the partner.
        if (i + 3 >= bytes.size()) return std::nullopt;
        const char32_t lo = (static_cast<unsigned char>(bytes[i + 2]) << 8) |
                            static_cast<unsigned char>(bytes[i + 3]);
        if (lo < 0xdc00 || lo > 0xdfff) return std::nullopt;
        u = 0x10000 + ((u - 0xd800) << 10) + (lo - 0xdc00);
        i += 2;
      }
      put_utf8(out, u);
    }
    return out;
  }
  // Any other data coding is not converted.
  return std::nullopt;
}

std::optional<std::string> utf8_to_gsm(std::string_view utf8) {
  std::string out;
  for (size_t i = 0; i < utf8.size();) {
    const auto cp = next_utf8(utf8, &i);
    if (!cp) return std::nullopt;
    bool found = false;
    // The base table is tried first, skipping index 0x1b so that U+001B never maps to a bare
    // escape. Only after that is the extension table tried, whose characters cost an escape plus a
    // septet. A character found in neither table makes the whole conversion return none.
    for (size_t s = 0; s < kGsm.size() && !found; ++s) {
      if (s != 0x1b && kGsm[s] == *cp) {
        out += static_cast<char>(s);
        found = true;
      }
    }
    for (const Ext& x : kGsmExt) {
      if (!found && x.cp == *cp) {
        out += '\x1b';
        out += static_cast<char>(x.septet);
        found = true;
      }
    }
    if (!found) return std::nullopt;
  }
  return out;
}

std::optional<std::string> utf8_to_ucs2(std::string_view utf8) {
  std::string out;
  const auto put16 = [&](char32_t u) {
    out += static_cast<char>(u >> 8);
    out += static_cast<char>(u & 0xff);
  };
  for (size_t i = 0; i < utf8.size();) {
    const auto cp = next_utf8(utf8, &i);
    if (!cp) return std::nullopt;
    // Code points above U+FFFF are written as a big-endian surrogate pair. For U+1F600,
    // subtracting 0x10000 leaves 0xF600; 0xF600 >> 10 = 0x3D gives 0xD83D, and 0xF600 & 0x3FF =
    // 0x200 gives 0xDE00.
    if (*cp >= 0x10000) {
      put16(0xd800 + ((*cp - 0x10000) >> 10));
      put16(0xdc00 + ((*cp - 0x10000) & 0x3ff));
    } else {
      put16(*cp);
    }
  }
  return out;
}

}  // namespace zovezeri::smpp
