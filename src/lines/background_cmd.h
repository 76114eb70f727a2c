// Background commands: short control commands to a line ("status_flag",
// "set_num", "disable_sim" ...) that are resent until the line acknowledges
// their send id, three transmissions at most.
//
// Lifetime: a record lives from queuing until it is acknowledged, its send
// fails, or its tries run out; nothing survives a worker restart.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <list>
#include <string>

#include "base/datagram.h"

namespace zovezeri {

struct Worker;

struct background_cmd {
  int32_t line_id = 0;
  std::string cmd;  // command word and argument, which make it unique per line
  std::string arg;
  bool has_arg = false;
  char name[64] = "";
  char text[320] = "";
  int32_t text_len = 0;
  int sock = -1;
  sockaddr_in addr{};
  socklen_t addrlen = 0;
  int32_t send_id = 0;
  int32_t last_send = 0;
  int32_t interval = 0;
  int32_t tries_left = 3;
};

// Pending commands of all lines together; past this a new command is
// refused with a log line.
inline constexpr size_t kMaxBackgroundCmds = 10000;

// background_cmd_head: the front of the list is the head (newest).
using BackgroundCmdList = std::list<background_cmd>;

// Queues `cmd` (with `arg`, or none when null) for the line; transmits at
// once unless `delay` > 0. When the line already has that command with that
// argument pending, renews it instead. 0 when queued or renewed, -1 when no
// line has that number or the list is full.
int background_cmd_calloc(Worker& w, int32_t line_id, const char* cmd, const char* arg, int delay);
// One transmission: 0 sent, -1 send failed (dropped), -2 no tries left
// (dropped). `it` is invalid afterwards when the record was dropped.
int background_cmd_send(Worker& w, BackgroundCmdList::iterator it);
// Periodic pass: transmits every command whose wait has run out.
void background_cmd_check(Worker& w, int32_t now);
// Acknowledgement: the second blank-separated word is a send id; it counts
// only from the line's address.
void background_msg_check(Worker& w, const Datagram& d);
void background_cmd_free(Worker& w, BackgroundCmdList::iterator it);

}  // namespace zovezeri
