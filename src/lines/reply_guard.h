// The guard in front of every reply in a dialogue with a line (send
// dialogues, USSD and own-number replies, acknowledgements of background
// commands): a reply counts only when it comes from the IPv4 address the
// line last registered from; the port may differ, and the lines of one
// gateway share its address. Anything else changes nothing and gets no
// reply; it is counted, and the log names each such address at most once a
// minute.
#pragma once

#include <netinet/in.h>

#include "base/datagram.h"

namespace zovezeri {

struct Worker;

// True when `d` may answer for the line registered at `line_addr`;
// otherwise counts and logs the refusal (`what` names the dialogue) and
// returns false. A datagram made inside the process (no sender) passes.
bool reply_from_line(Worker& w, const Datagram& d, const sockaddr_in& line_addr, const char* what);

}  // namespace zovezeri
