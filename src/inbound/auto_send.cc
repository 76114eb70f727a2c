#include "inbound/auto_send.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "base/text.h"
#include "core/worker.h"
#include "store/db.h"

namespace zovezeri {
namespace {

// Copies `src` into the field, cut to the field's size and always
// terminated. A cut never splits a UTF-8 character, so the text can still be
// stored in a utf8mb4 column.
template <size_t N>
void copy_field(char (&dst)[N], const char* src) {
  copy_cut(dst, std::string_view(src, strnlen(src, N)));
}

}  // namespace

void change_auto(Worker& w, auto_send_t& settings) {
  printf("change_auto %d\n", settings.auto_send);
  w.db.db_query("delete from message where type=7 and `over`=0");
  if (settings.auto_send != 0) {
    const long due = static_cast<long>(w.clock.now()) + settings.auto_send_timeout;
    w.db.db_query("insert into message (type,msg,crontime,tel) VALUES (%d, '%s',%ld,'%s')", 7,
                  w.db.esc(settings.auto_send_msg).c_str(), due,
                  w.db.esc(settings.auto_send_num).c_str());
  }
}

int auto_send_init(Worker& w) {
  DbResult r = w.db.db_query_store_result(
      "select auto_reply,reply_num_except,reply_msg, auto_send,auto_send_num,auto_send_msg,"
      "auto_send_timeout, all_send_num,all_send_msg from auto limit 1");
  // Every load drops the pending auto-send message, whatever the settings.
  w.db.db_query("delete from message where type=7 and `over`=0");
  MYSQL_ROW row = db_fetch_row(r);
  if (row == nullptr) return 0;

  if (!w.auto_send) w.auto_send = std::make_unique<auto_send_t>();
  auto_send_t& a = *w.auto_send;
  a.auto_reply = col_int(row, 0);
  copy_field(a.reply_num_except, col(row, 1));
  copy_field(a.reply_msg, col(row, 2));
  a.auto_send_num = col(row, 4);
  copy_field(a.auto_send_msg, col(row, 5));

  const int old_timeout = a.auto_send_timeout;
  const int64_t seconds = static_cast<int64_t>(col_int(row, 6)) * 60;
  a.auto_send_timeout = seconds > INT_MAX ? INT_MAX : seconds < INT_MIN ? INT_MIN
                                                                        : static_cast<int>(seconds);
  // A new message is scheduled at once only when auto send was just switched
  // on or off, or the interval became shorter.
  const int on = col_int(row, 3);
  if (a.auto_send != on || a.auto_send_timeout < old_timeout) {
    a.auto_send = on;
    change_auto(w, a);
  }
  a.auto_send = on;
  a.all_send_num = col(row, 7);
  copy_field(a.all_send_msg, col(row, 8));
  return 0;
}

}  // namespace zovezeri
