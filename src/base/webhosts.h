// Which senders may give the web interface's commands: the web interface
// runs beside the server, so its commands are served from loopback
// (127.0.0.0/8) and from the addresses listed in `$webhosts`, and from
// nowhere else.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string_view>
#include <vector>

namespace zovezeri {

// At most this many addresses are taken from `$webhosts`.
inline constexpr size_t kMaxWebhosts = 64;

// Reads "a.b.c.d, e.f.g.h" (comma-separated, blanks around the commas
// allowed) into addresses in network byte order. An entry that is no dotted
// IPv4 address, and entries past kMaxWebhosts, are left out; each such
// entry is named in `*skipped` (when given) for the caller to report.
std::vector<in_addr_t> parse_webhosts(std::string_view text,
                                      std::vector<std::string_view>* skipped = nullptr);

// Whether a web command from `addr` (network byte order) is served.
bool web_sender_allowed(in_addr_t addr, const std::vector<in_addr_t>& webhosts);

}  // namespace zovezeri
