// Standard Webhooks signing: each post carries `webhook-id` (the event's
// id, the same at every attempt), `webhook-timestamp` (Unix seconds of the
// attempt) and `webhook-signature`, "v1," and the base64 of HMAC-SHA256
// over "id.timestamp.body" with the secret.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zovezeri {

// The key bytes of `$webhooksecret`: "whsec_" followed by base64 is
// decoded; any other text (or base64 that does not decode) is its bytes.
std::string webhook_key(std::string_view secret);

// "v1,<base64 of HMAC-SHA256(key, id.timestamp.body)>".
std::string webhook_signature(std::string_view key, std::string_view id, int64_t timestamp,
                              std::string_view body);

// Base64 (standard alphabet, padded) of `bytes`.
std::string base64_encode(std::string_view bytes);

}  // namespace zovezeri
