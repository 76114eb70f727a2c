#include "lines/background_cmd.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "base/net.h"
#include "base/random.h"
#include "base/text.h"
#include "core/worker.h"
#include "lines/reply_guard.h"
#include "store/log.h"

namespace zovezeri {
namespace {
constexpr const char* kModule = "background_cmd";
}

namespace {

// The datagram text of a command: word, send id, argument, password.
void compose(background_cmd& b, const char* cmd, const char* arg, const std::string& password) {
  int n = arg != nullptr
              ? snprintf(b.text, sizeof b.text, "%s %d %s %s", cmd, b.send_id, arg, password.c_str())
              : snprintf(b.text, sizeof b.text, "%s %d %s", cmd, b.send_id, password.c_str());
  b.text_len = n < static_cast<int>(sizeof b.text) ? n : static_cast<int>(sizeof b.text) - 1;
}

}  // namespace

int background_cmd_calloc(Worker& w, int32_t line_id, const char* cmd, const char* arg, int delay) {
  ka_line* l = w.registry.find_by_id(line_id);
  if (l == nullptr) return -1;
  // A line has at most one pending command with the same word and argument:
  // asking again renews that one (its tries, the line's address and
  // password) and keeps its send id and schedule, so a flood of reports
  // neither grows the list nor multiplies the datagrams.
  for (background_cmd& b : w.background) {
    if (b.line_id == line_id && b.cmd == cmd && b.has_arg == (arg != nullptr) &&
        (arg == nullptr || b.arg == arg)) {
      b.addr = l->addr;
      b.addrlen = l->addrlen;
      b.tries_left = 3;
      compose(b, cmd, arg, l->password);
      DLOG(kModule, "renew a background cmd, cmd:%s,sendid:%d", cmd, b.send_id);
      return 0;
    }
  }
  if (w.background.size() >= kMaxBackgroundCmds) {
    WriteToLog("background command list full (%zu), %s for line %d not queued",
               w.background.size(), cmd, line_id);
    return -1;
  }
  w.background.emplace_front();
  background_cmd& b = w.background.front();
  b.line_id = line_id;
  snprintf(b.name, sizeof b.name, "%s", l->name.c_str());
  b.cmd = cmd;
  b.has_arg = arg != nullptr;
  if (arg != nullptr) b.arg = arg;
  b.sock = w.phpsock;
  b.send_id = random_id();
  b.addr = l->addr;
  b.addrlen = l->addrlen;
  b.tries_left = 3;
  compose(b, cmd, arg, l->password);
  const int32_t send_id = b.send_id;
  if (delay > 0) {
    b.last_send = w.clock.now();
    b.interval = delay;
  } else {
    background_cmd_send(w, w.background.begin());
  }
  DLOG(kModule, "add a background cmd, cmd:%s,sendid:%d,delay:%d", cmd, send_id, delay);
  return 0;
}

int background_cmd_send(Worker& w, BackgroundCmdList::iterator it) {
  DLOG(kModule, "$$$$$$$\n%s ussd send:%s\n$$$$$$", it->name, it->text);
  if (it->tries_left <= 0) {
    background_cmd_free(w, it);
    return -2;
  }
  --it->tries_left;
  if (send_datagram(it->sock, it->addr, it->addrlen, it->text, it->text_len) < 0) {
    printf("sendto error\n");
    background_cmd_free(w, it);
    return -1;
  }
  it->last_send = w.clock.now();
  it->interval = 5;
  return 0;
}

void background_cmd_check(Worker& w, int32_t now) {
  for (auto it = w.background.begin(); it != w.background.end();) {
    auto next = std::next(it);
    if (it->last_send + it->interval < now) {
      it->last_send = now;
      ++w.stats.background_resends;
      background_cmd_send(w, it);
    }
    it = next;
  }
}

void background_msg_check(Worker& w, const Datagram& d) {
  const char* text = d.text;
  // "<word> <send id> ...": a send id past the 32-bit range names nothing.
  const char* end = text + strlen(text);
  const char* blank = text;
  while (blank < end && *blank != ' ') ++blank;
  if (blank == text || blank == end) return;
  const std::optional<int32_t> id = read_int_exact(blank + 1, end);
  if (!id) return;
  const int32_t send_id = *id;
  for (auto it = w.background.begin(); it != w.background.end(); ++it) {
    if (it->send_id == send_id) {
      // Only the line acknowledges its command: from the address it last
      // registered from.
      const ka_line* line = w.registry.find_by_id(it->line_id);
      if (!reply_from_line(w, d, line != nullptr ? line->addr : it->addr, "command")) return;
      DLOG(kModule, "free %d", send_id);
      background_cmd_free(w, it);
      return;
    }
  }
}

void background_cmd_free(Worker& w, BackgroundCmdList::iterator it) { w.background.erase(it); }

}  // namespace zovezeri
