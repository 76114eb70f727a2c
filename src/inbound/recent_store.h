// The repeat suppression rings kept with what is stored: every received SMS
// and USSN row carries its report number and a hash of its content,
// committed with the row, and a line's rings are read back from those rows
// at its first report after the worker started (or after its record was
// made, or it came back). So a report whose row is committed is recognised
// as a repeat after a restart too, one whose row is not committed never is,
// and a report under a number seen before but with other content (the
// line's numbering started again) is new.
#pragma once

#include <cstdint>
#include <string_view>

namespace zovezeri {

struct Worker;
struct ka_line;

// The content a repeat must share with the report it repeats: the sender
// and the text of a RECEIVE, the text of a USSN (as read from the datagram,
// after the cut to the stored length). A 64-bit FNV-1a hash, the same in
// every build, since it is stored.
uint64_t receive_content(std::string_view sender, std::string_view text);
uint64_t ussn_content(std::string_view text);

// Fills the line's rings from its latest stored reports, once per record;
// one statement, none when already loaded. A failed read leaves the rings
// as they are and is tried again at the next report.
void recent_ring_load(Worker& w, ka_line& line);

}  // namespace zovezeri
