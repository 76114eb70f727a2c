// Automatic send: keeps one scheduled message of type 7 in `message` while
// the `auto` settings have auto send on.
#pragma once

namespace zovezeri {

struct Worker;

struct auto_send_t {
  int auto_reply = 0;
  char reply_num_except[512] = "";
  char reply_msg[512] = "";
  int auto_send = 0;
  char auto_send_num[32] = "";
  char auto_send_msg[512] = "";
  int auto_send_timeout = 0;  // seconds
  char all_send_num[32] = "";
  char all_send_msg[512] = "";
};

int auto_send_init(Worker& w);
void change_auto(Worker& w, auto_send_t& settings);

}  // namespace zovezeri
