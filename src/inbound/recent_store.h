// The repeat suppression ring kept with what is stored: every received SMS
// and USSN row carries its report number, committed with the row, and a
// line's ring is read back from those rows at its first report after the
// worker started (or after its record was made). So a report whose row is
// committed is recognised as a repeat after a restart too, and one whose row
// is not committed never is.
#pragma once

namespace zovezeri {

struct Worker;
struct ka_line;

// Fills the line's ring from its latest stored reports, once per record;
// one statement, none when already loaded. A failed read leaves the ring as
// it is and is tried again at the next report.
void recent_ring_load(Worker& w, ka_line& line);

}  // namespace zovezeri
