// Reading and answering the lines' reports: the bounded field reader, the
// end of a datagram's text, the reply helper.
//
#pragma once

#include <cctype>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "base/datagram.h"
#include "base/field_scan.h"
#include "base/text.h"
#include "base/net.h"
#include "core/worker.h"
#include "store/log.h"

namespace zovezeri {

// End of a datagram's text part: its first zero byte, or its last byte.
inline const char* text_end(const char* text, size_t len) { return text + strnlen(text, len); }

// A text that is no UTF-8 is stored as the database takes it; the log names
// the report once.
inline void note_if_not_utf8(const std::string& line, const char* kind, int32_t seq,
                             std::string_view text) {
  if (!utf8_valid(text)) WriteToLog("%s %d of line %s: text is not UTF-8", kind, seq, line.c_str());
}

// Sends `text` back to the datagram's sender; a failed send is logged as
// `failure` and not retried.
inline void send_reply(Worker& w, const Datagram& d, const std::string& text,
                       const char* failure = "sendto err") {
  if (send_datagram(w.phpsock, d.from, d.fromlen, text) < 0) WriteToLog("%s", failure);
}

}  // namespace zovezeri
