// Automatic send: keeps one scheduled message of type 7 in `message` while
// the `auto` settings have auto send on.
#pragma once

#include <string>

namespace zovezeri {

struct Worker;

struct auto_send_t {
  int auto_reply = 0;
  char reply_num_except[512] = "";
  char reply_msg[512] = "";
  int auto_send = 0;
  std::string auto_send_num;  // whole: a cut number list would send to a cut number
  char auto_send_msg[512] = "";
  int auto_send_timeout = 0;  // seconds
  std::string all_send_num;
  char all_send_msg[512] = "";
};

int auto_send_init(Worker& w);
void change_auto(Worker& w, auto_send_t& settings);

}  // namespace zovezeri
