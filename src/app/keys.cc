/*
 * Makes, stores and checks API keys. A key is kKeyLead followed by base64url of 32 random bytes.
 * The table keeps its name, a clear prefix of its characters for lookup, the SHA-256 hex of the
 * whole key and its scopes as words, and for smpp keys a salted hash of a generated password.
 * authenticate finds rows by prefix and compares hashes in constant time, while authenticate_smpp
 * finds them by name and compares salted hashes. Scopes are a bit set in code and comma-separated
 * words in the table, converted by parse_scopes and scopes_text.
 */
#include "app/keys.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/random.h>

#include <cerrno>

#include "base/text.h"

namespace zovezeri::app {

namespace {

// The 64 base64url characters, indexed by six bits.
constexpr char kBase64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// True exactly for the characters of kBase64Url.
bool key_character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

}  // namespace

// Words are split at commas and trimmed, so "send, read" gives kScopeSend|kScopeRead and a
// repeated word adds nothing. An empty word ("send,,read"), an unknown word or empty text fails
// and leaves *scopes as it was.
bool parse_scopes(std::string_view text, unsigned* scopes) {
  unsigned s = 0;
  while (!text.empty()) {
    const size_t comma = text.find(',');
    const std::string_view w = trim_blanks(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    if (w == "send") {
      s |= kScopeSend;
    } else if (w == "read") {
      s |= kScopeRead;
    } else if (w == "admin") {
      s |= kScopeAdmin;
    } else if (w == "smpp") {
      s |= kScopeSmpp;
    } else if (w == "mo") {
      s |= kScopeMo;
    } else {
      return false;
    }
  }
  if (s == 0) return false;
  *scopes = s;
  return true;
}

std::string scopes_text(unsigned scopes) {
  std::string out;
  // Words come in a fixed order whatever the bits: kScopeRead|kScopeSend gives "send,read", which
  // parse_scopes reads back to the same bits; 0 gives an empty string.
  for (const auto& [bit, word] : {std::pair{kScopeSend, "send"}, std::pair{kScopeRead, "read"},
                                  std::pair{kScopeAdmin, "admin"},
                                  std::pair{kScopeSmpp, "smpp"}, std::pair{kScopeMo, "mo"}}) {
    if ((scopes & bit) == 0) continue;
    if (!out.empty()) out += ',';
    out += word;
  }
  return out;
}

std::string sha256_hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  // SHA-256 gives 32 bytes, so the result is 64 lowercase hex characters.
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

namespace {

bool random_bytes(unsigned char* out, size_t size) {
  size_t got = 0;
  while (got < size) {
    // getrandom may return fewer bytes than asked; the loop keeps filling, retries on EINTR, and
    // fails on any other error or a zero return.
    const ssize_t n = getrandom(out + got, size - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

// 8 letters and digits (no 0/O, 1/l/I, which read alike), each drawn
// without bias: 57 characters, 46 bits.
std::string new_smpp_password() {
  static const char kChars[] = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
  constexpr unsigned kCount = sizeof kChars - 1;
  std::string out;
  while (out.size() < kSmppPasswordBytes) {
    unsigned char b[16];
    // A failing random source gives an empty password, which add_key refuses to store.
    if (!random_bytes(b, sizeof b)) return "";
    for (unsigned char c : b) {
      // 256/57*57 is 228, so bytes 228 to 255 are dropped and each of the 57 characters is picked
      // by exactly four byte values.
      if (c >= 256 / kCount * kCount) continue;
      if (out.size() < kSmppPasswordBytes) out += kChars[c % kCount];
    }
  }
  return out;
}

std::string new_salt() {
  unsigned char b[8];
  // 8 random bytes become 16 hex characters; the result is empty on failure.
  if (!random_bytes(b, sizeof b)) return "";
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

}  // namespace

std::string new_key() {
  unsigned char raw[32];
  if (!random_bytes(raw, sizeof raw)) return "";
  // 32 bytes as 43 characters of base64url, without padding.
  std::string key(kKeyLead);
  // acc gathers bits from the right, and whenever six or more are pending the oldest six become
  // one character. Only pending low bits are read, so bits shifted off the top do no harm.
  unsigned acc = 0;
  int bits = 0;
  for (unsigned char b : raw) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      key += kBase64Url[(acc >> bits) & 63];
    }
  }
  // 256 bits make 42 characters with 4 bits left over; these are padded with two zero bits into
  // the 43rd.
  if (bits > 0) key += kBase64Url[(acc << (6 - bits)) & 63];
  return key;
}

KeyResult add_key(MYSQL* db, std::string_view name, unsigned scopes, std::string* key,
                  std::string* smpp_password) {
  KeyResult r;
  if (name.empty() || name.size() > kKeyNameBytes || !utf8_valid(name)) {
    r.result = KeyResult::kRefused;
    r.detail = "a key's name is 1 to 64 bytes of UTF-8";
    return r;
  }
  for (unsigned char c : name) {
    // Bytes below 0x20 and 0x7f are refused; bytes above 0x7f belong to UTF-8 characters already
    // checked.
    if (c < 0x20 || c == 0x7f) {
      r.result = KeyResult::kRefused;
      r.detail = "a key's name holds no control characters";
      return r;
    }
  }
  if ((scopes & kScopeSmpp) != 0 && name.size() > kSmppNameBytes) {
    r.result = KeyResult::kRefused;
    r.detail = "a key with the scope smpp has a name of at most 15 bytes (an SMPP system_id)";
    return r;
  }
  Table t;
  // Only live keys count, so a revoked key's name can be used again.
  if (!query(
          db,
          "select count(*) from api_key where name='" + escape(db, name) + "' and revoked is null",
          &t, &r.detail))
    return r;
  // When a query fails, the function returns with the cause in detail and result not set to kDone
  // or kRefused.
  if (!t.empty() && t[0][0] != "0") {
    r.result = KeyResult::kRefused;
    r.detail = "a key named '" + loggable(name) + "' exists (revoke it first)";
    return r;
  }
  *key = new_key();
  if (key->empty()) {
    r.detail = "the random source failed";
    return r;
  }
  // The prefix is the first kKeyPrefixBytes characters after the lead. It is stored in clear so
  // authenticate can find the row, while the key itself is kept only as its hash.
  const std::string prefix = key->substr(kKeyLead.size(), kKeyPrefixBytes);
  std::string cols = "name,prefix,hash,scopes,created";
  std::string vals = "'" + escape(db, name) + "','" + prefix + "','" + sha256_hex(*key) + "','" +
                     scopes_text(scopes) + "',now()";
  if ((scopes & kScopeSmpp) != 0) {
    const std::string password = new_smpp_password(), salt = new_salt();
    if (password.empty() || salt.empty()) {
      r.detail = "the random source failed";
      return r;
    }
    cols += ",smpp_salt,smpp_hash";
    // The salt comes first in the hashed text, as authenticate_smpp recomputes it. Only the caller
    // receives the password and the key in clear.
    vals += ",'" + salt + "','" + sha256_hex(salt + password) + "'";
    if (smpp_password != nullptr) *smpp_password = password;
  }
  if (!query(db, "insert into api_key (" + cols + ") values (" + vals + ")", nullptr, &r.detail))
    return r;
  r.result = KeyResult::kDone;
  return r;
}

bool list_keys(MYSQL* db, Table* out, std::string* why) {
  return query(db,
               "select name,scopes,ifnull(date_format(created,'%Y-%m-%d %H:%i:%s'),''),"
               "ifnull(date_format(revoked,'%Y-%m-%d %H:%i:%s'),'') from api_key "
               "order by name,id",
               out, why);
}

KeyResult revoke_key(MYSQL* db, std::string_view name) {
  KeyResult r;
  if (!query(db,
             "update api_key set revoked=now() where name='" + escape(db, name) +
                 "' and revoked is null",
             nullptr, &r.detail))
    return r;
  // No row changed means no live key has that name; every live key with the name is revoked by the
  // update.
  if (mysql_affected_rows(db) == 0) {
    r.result = KeyResult::kRefused;
    r.detail = "no live key named '" + loggable(name) + "'";
    return r;
  }
  r.result = KeyResult::kDone;
  return r;
}

Auth authenticate(MYSQL* db, std::string_view key, Caller* caller, std::string* why) {
  // The form is checked before any query: length, lead and base64url characters. A malformed key
  // costs no database work, and its prefix goes into the query without escaping.
  if (key.size() != kKeyBytes || key.substr(0, kKeyLead.size()) != kKeyLead) return Auth::kBad;
  for (char c : key.substr(kKeyLead.size()))
    if (!key_character(c)) return Auth::kBad;
  const std::string_view prefix = key.substr(kKeyLead.size(), kKeyPrefixBytes);
  Table t;
  if (!query(db,
             "select id,name,hash,scopes from api_key where prefix='" + std::string(prefix) +
                 "' and revoked is null",
             &t, why))
    return Auth::kDbError;
  const std::string hash = sha256_hex(key);
  Auth result = Auth::kBad;
  // Every row of the prefix is compared, each in constant time.
  for (const auto& r : t) {
    if (r[2].size() != hash.size() || CRYPTO_memcmp(r[2].data(), hash.data(), hash.size()) != 0)
      continue;
    unsigned scopes = 0;
    if (!parse_scopes(r[3], &scopes)) continue;
    caller->key_id = atoll(r[0].c_str());
    caller->name = r[1];
    caller->scopes = scopes;
    result = Auth::kOk;
  }
  return result;
}

Auth authenticate_smpp(MYSQL* db, std::string_view system_id, std::string_view password,
                       Caller* caller, std::string* why) {
  // The bounds match what add_key stores: a name of at most kSmppNameBytes and a password of at
  // most kSmppPasswordBytes.
  if (system_id.empty() || system_id.size() > kSmppNameBytes || password.empty() ||
      password.size() > kSmppPasswordBytes)
    return Auth::kBad;
  Table t;
  if (!query(db,
             "select id,name,scopes,smpp_salt,smpp_hash from api_key where name='" +
                 escape(db, system_id) + "' and revoked is null and smpp_hash<>''",
             &t, why))
    return Auth::kDbError;
  Auth result = Auth::kBad;
  for (const auto& r : t) {
    // Each row has its own salt, so the hash is recomputed per row.
    const std::string hash = sha256_hex(r[3] + std::string(password));
    unsigned scopes = 0;
    // A match also needs smpp among the row's scopes, so a row without it fails even with the
    // right password.
    if (r[4].size() != hash.size() || CRYPTO_memcmp(r[4].data(), hash.data(), hash.size()) != 0 ||
        !parse_scopes(r[2], &scopes) || (scopes & kScopeSmpp) == 0)
      continue;
    caller->key_id = atoll(r[0].c_str());
    caller->name = r[1];
    caller->scopes = scopes;
    result = Auth::kOk;
  }
  return result;
}

}  // namespace zovezeri::app
