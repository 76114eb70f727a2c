// The dispatcher: reads one datagram from `phpsock`, recognises it by its
// leading keyword and hands it to its handler.
#pragma once

#include <optional>
#include <string>

#include "base/datagram.h"

namespace zovezeri {

struct Worker;

// Result of one dispatch: -1 failed or empty read, 1 for "CRON" and "CRON2"
// (the loop then runs the scheduler at once), kMaybeDue for "RECEIVE" (the
// scheduler runs when the SMS queued a job or a job's time has come), 0
// otherwise.
inline constexpr int kMaybeDue = 2;
int phpsock_callback(Worker& w);

// Handles one datagram already read (the socket-free half of
// phpsock_callback).
int dispatch(Worker& w, const Datagram& d);

// "%s %s OK" from the first two fields of "%[^:]:%[^;]" (63 characters each).
std::string fields_ok_reply(const char* text);

// A "START <job id> <host> <port> [...]" command from the web interface.
struct StartCommand {
  int job_id = 0;
  std::string host;
  int port = 0;
  bool complete = false;  // all four words: a relay may be registered
};
StartCommand parse_start(const char* text);

// The number right after the first blank or colon, which routes a reply to
// the dialogue that sent it; none when there is no separator or number.
std::optional<int> route_id(const char* text);

}  // namespace zovezeri
