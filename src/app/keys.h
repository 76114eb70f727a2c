// The HTTP API's keys: made from the operating system's random source and
// shown once, kept only as their SHA-256, found by a prefix of their random
// part and compared in constant time.
//
// A key reads "zvz_" and 43 characters of base64url (32 random bytes). Its
// scopes: `send` (queue jobs), `read` (follow jobs, received SMS, lines),
// `admin` (both, and every key's jobs, not only its own), `smpp` (bind to
// the SMPP server with the key's name and its SMPP password), `mo` (the
// received SMS go to its SMPP binds).
//
// A key with the scope `smpp` also gets an SMPP password: 8 characters
// (what a bind carries) from the random source, shown once with the key,
// kept as the SHA-256 of a random salt and the password.
#pragma once

#include <mysql.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "app/sql.h"

namespace zovezeri::app {

inline constexpr std::string_view kKeyLead = "zvz_";
inline constexpr size_t kKeyBytes = 4 + 43;
inline constexpr size_t kKeyPrefixBytes = 8;
inline constexpr size_t kKeyNameBytes = 64;

enum Scope : unsigned {
  kScopeSend = 1,
  kScopeRead = 2,
  kScopeAdmin = 4,
  kScopeSmpp = 8,
  kScopeMo = 16
};
// An SMPP bind's system_id holds at most 15 bytes, its password 8.
inline constexpr size_t kSmppNameBytes = 15;
inline constexpr size_t kSmppPasswordBytes = 8;

// "send,read" and the like; false for an empty list or an unknown word.
bool parse_scopes(std::string_view text, unsigned* scopes);
std::string scopes_text(unsigned scopes);

// SHA-256 of `data`, in lower-case hex.
std::string sha256_hex(std::string_view data);

// A new key text; empty when the random source fails.
std::string new_key();

struct KeyResult {
  enum Result { kDone, kRefused, kDbError } result = kDbError;
  std::string detail;  // what was refused, or the database's error
};

// Adds a key named `name` (1 to 64 bytes, no control characters; no live
// key may have it) with `scopes`; the key text in *key, and with the
// scope `smpp` (whose name is at most 15 bytes) its SMPP password in
// *smpp_password.
KeyResult add_key(MYSQL* db, std::string_view name, unsigned scopes, std::string* key,
                  std::string* smpp_password = nullptr);
// The keys: name, scopes, created, revoked ("" while live), in name order.
bool list_keys(MYSQL* db, Table* out, std::string* why);
// Revokes the live key named `name`: kRefused when there is none.
KeyResult revoke_key(MYSQL* db, std::string_view name);

struct Caller {
  int64_t key_id = 0;
  std::string name;
  unsigned scopes = 0;
  bool may(Scope s) const { return (scopes & (s | kScopeAdmin)) != 0; }
};

enum class Auth { kOk, kBad, kDbError };
// The live key whose text is `key`; kBad for a text of the wrong form or
// no such live key.
Auth authenticate(MYSQL* db, std::string_view key, Caller* caller, std::string* why);

// The live key named `system_id` with the scope `smpp` whose SMPP password
// is `password` (compared in constant time); kBad for anything else.
Auth authenticate_smpp(MYSQL* db, std::string_view system_id, std::string_view password,
                       Caller* caller, std::string* why);

}  // namespace zovezeri::app
