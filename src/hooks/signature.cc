/*
 * Builds the Standard Webhooks signature. webhook_key turns the configured secret into key bytes,
 * and webhook_signature joins id, timestamp and body, takes HMAC-SHA256 over them with that key,
 * and base64-encodes the digest through base64_encode. The key depends only on the secret, while
 * the signature changes with each attempt's timestamp.
 */
#include "hooks/signature.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <vector>

namespace zovezeri {

std::string base64_encode(std::string_view bytes) {
  // Room for 4 characters per 3 bytes, rounded up, plus the terminator EVP_EncodeBlock writes; a
  // 32-byte MAC gets 45 bytes, n is 44, and the resize drops the terminator.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

std::string webhook_key(std::string_view secret) {
  constexpr std::string_view kPrefix = "whsec_";
  if (secret.substr(0, kPrefix.size()) != kPrefix) return std::string(secret);
  const std::string_view b64 = secret.substr(kPrefix.size());
  // Text without a whole number of 4-character groups is not decoded; its bytes are the key.
  if (b64.empty() || b64.size() % 4 != 0) return std::string(secret);
  std::vector<unsigned char> out(b64.size() / 4 * 3 + 1);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(b64.data()),
                                static_cast<int>(b64.size()));
  if (n < 0) return std::string(secret);
  // EVP_DecodeBlock counts the padding's bytes as zeros: drop them.
  size_t len = static_cast<size_t>(n);
  // Eight characters ending "==" decode to n = 6, of which two are padding, so len becomes 4.
  if (b64.back() == '=') --len;
  if (b64.size() >= 2 && b64[b64.size() - 2] == '=') --len;
  return std::string(reinterpret_cast<const char*>(out.data()), len);
}

std::string webhook_signature(std::string_view key, std::string_view id, int64_t timestamp,
                              std::string_view body) {
  std::string signed_text;
  signed_text.reserve(id.size() + body.size() + 24);
  signed_text.append(id).append(".").append(std::to_string(timestamp)).append(".").append(body);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(signed_text.data()), signed_text.size(), mac,
       &mac_len);
  // SHA-256 gives mac_len 32, so the value is "v1," followed by 44 base64 characters.
  return "v1," + base64_encode(std::string_view(reinterpret_cast<const char*>(mac), mac_len));
}

}  // namespace zovezeri
