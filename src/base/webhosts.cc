/*
 * Turns the `$webhosts` text into IPv4 addresses and decides whether a web command's sender is
 * served. parse_webhosts splits on commas, trims blanks and keeps valid addresses up to
 * kMaxWebhosts; web_sender_allowed accepts loopback or an exact match in that list.
 */
#include "base/webhosts.h"

#include <arpa/inet.h>

#include <algorithm>
#include <string>

namespace zovezeri {

std::vector<in_addr_t> parse_webhosts(std::string_view text,
                                      std::vector<std::string_view>* skipped) {
  std::vector<in_addr_t> hosts;
  while (!text.empty()) {
    const size_t comma = text.find(',');
    std::string_view entry = text.substr(0, comma);
    // The last entry has no comma: npos takes the whole rest and empties `text`, which ends the
    // loop.
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    while (!entry.empty() && (entry.front() == ' ' || entry.front() == '\t')) entry.remove_prefix(1);
    while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\t')) entry.remove_suffix(1);
    // Empty entries, as in "a,,b" or a trailing comma, are dropped without being named in
    // `skipped`.
    if (entry.empty()) continue;
    in_addr addr{};
    // inet_pton takes exactly four dotted decimals, nothing before or after.
    const bool ok = entry.size() < INET_ADDRSTRLEN &&
                    inet_pton(AF_INET, std::string(entry).c_str(), &addr) == 1;
    // Once kMaxWebhosts addresses are kept, every later entry, valid or not, goes to `skipped`.
    if (!ok || hosts.size() >= kMaxWebhosts) {
      if (skipped != nullptr) skipped->push_back(entry);
      continue;
    }
    hosts.push_back(addr.s_addr);
  }
  return hosts;
}

bool web_sender_allowed(in_addr_t addr, const std::vector<in_addr_t>& webhosts) {
  if ((ntohl(addr) >> 24) == 127) return true;  // loopback, 127.0.0.0/8
  return std::find(webhosts.begin(), webhosts.end(), addr) != webhosts.end();
}

}  // namespace zovezeri
