// The decoding of a request body to a job: bounded by the body (at most
// 1 MB, refused before this), strict about types, and naming the field at
// fault. Nothing here touches the database or the network.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/submit.h"

namespace zovezeri::api {

// The largest body read.
inline constexpr size_t kMaxBodyBytes = 1 << 20;
// The latest `send_at`: the due time is kept in 32 bits.
inline constexpr int64_t kLatestDue = INT32_MAX;

struct DecodedMessage {
  int status = 0;  // 0 decoded; 400 not JSON; 422 a field is wrong
  std::string field, detail;
  app::Job job;
  std::string line_name;  // "line" given as a name: resolved by the caller
  // The body in one canonical form (members sorted, no blanks): two bodies
  // that mean the same have the same one.
  std::string canonical;
};

// `POST /v1/messages`'s body at `now` (Unix time): {"to": [...], "text":
// "...", "provider": N, "line": "NAME" or ID, "send_at": "RFC 3339"}.
DecodedMessage decode_message(std::string_view body, int64_t now);

// An RFC 3339 date and time ("2027-01-01T09:00:00Z", "...+02:00", with or
// without a fraction) as Unix time; none when it is not one.
std::optional<int64_t> parse_rfc3339(std::string_view text);
// Unix time as "2027-01-01T09:00:00Z".
std::string rfc3339(int64_t t);

// A query parameter as a whole number in [min, max]; none when it is not.
std::optional<int64_t> parse_count(std::string_view text, int64_t min, int64_t max);

}  // namespace zovezeri::api
