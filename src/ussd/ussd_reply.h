// Replies of the gateway lines to USSD jobs ("USSD <send id> <text>"): the
// reply is matched to its job by the send id, recorded in `USSD`, and acted
// on by the job's type (own number, the next step of a balance query, the
// balance evaluation, the recharge outcomes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/datagram.h"

namespace zovezeri {

struct Worker;

inline constexpr size_t kUssdReplyChars = 320;

// A scanned reply: "<word> <send id> <text>". `ok` false when no send id
// could be read.
struct UssdReply {
  bool ok = false;
  int32_t send_id = 0;
  std::string text;  // at most 320 bytes, trailing at signs removed
  int status = 0;    // 1 answered, 0 the gateway could not run the USSD
};
UssdReply parse_ussd_reply(const char* data, size_t len);

// Handles one "USSD" datagram; a reply counts only from its line's address.
void ussd_return_check(Worker& w, const Datagram& d);

}  // namespace zovezeri
