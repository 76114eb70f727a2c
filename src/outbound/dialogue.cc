#include "outbound/dialogue.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "base/net.h"
#include "base/text.h"
#include "core/main_loop.h"
#include "core/worker.h"
#include "notify/notify.h"
#include "outbound/outbound.h"
#include "store/log.h"

namespace zovezeri {
namespace {

// The keyword tables of the line states.
const dialogue_entry ismsg[] = {
    {"SEND", dosend},
    {"PASSWORD", dopass},
    {"ERROR", dotimeout},
    {"TIMEOUT", dotimeout},
};
const dialogue_entry issend[] = {
    {"OK", dooksend},
    {"ERROR", dosenderror},
    {"TIMEOUT", dosendtimeout},
    {"WAIT", dosendwait},
};
const dialogue_entry isrmsg[] = {
    {"TIMEOUT", dormsg},
};

struct StateRow {
  const char* state;
  const dialogue_entry* table;
  int table_len;
};
const StateRow kStates[] = {
    {"MSG", ismsg, 4},        {"PASSWORD", ismsg, 4}, {"SEND", issend, 4},
    {"ERRORSEND", issend, 4}, {"RMSG", isrmsg, 1},    {"OK", nullptr, 0},  // isok: no entries
};

// A bounded reader of the words of a reply's arguments.
struct Words {
  const char* p;
  // The next blank-separated integer (digits after an optional sign);
  // saturates at the 32-bit limits. False when there is none.
  bool next_int(int* out) {
    const std::optional<int32_t> v = read_int_saturated(p, p + strlen(p), &p);
    if (v) *out = *v;
    return v.has_value();
  }
};

}  // namespace

DialogueArgs parse_dialogue_args(const char* args) {
  DialogueArgs a;
  Words words{args};
  int send_id = 0;
  const bool has_send_id = words.next_int(&send_id);
  const char* after = words.p;
  while (*after == ' ') ++after;
  a.after_send_id = after;
  if (!has_send_id || !words.next_int(&a.sends_id)) return a;
  a.named = true;
  const char* rest = words.p;
  // The error number follows the first colon after the sends id, wherever
  // it stands ("12:21", "12 no:21").
  if (const char* colon = strchr(rest, ':'); colon != nullptr) {
    Words error{colon + 1};
    int e = 0;
    if (error.next_int(&e)) a.error_no = e;
  }
  if (*rest == ':' || !words.next_int(&a.sms_no)) a.sms_no = -1;
  return a;
}

namespace {

void send_line_datagram(Worker& w, job_line& line, const std::string& d) {
  printf("****\n%s****\n", d.c_str());
  if (send_datagram(w.phpsock, line.addr, sizeof line.addr, d) < 0) printf("sendto error\n");
}

void free_list(telstr*& head) {
  while (head != nullptr) {
    telstr* next = head->next;
    free_telstr(head);
    head = next;
  }
}

bool failed_on(const telstr* t, const job_line* line) {
  for (const job_line* f : t->failed) {
    if (f == line) return true;
  }
  return false;
}

// Applies a charge to one allowance column; false when it is used up.
bool charge_counter(Worker& w, job_line& line, const char* column, int count, const char* what) {
  if (count == -1) return true;  // unlimited
  int64_t left = static_cast<int64_t>(count) - line.charge;
  if (left < 0) left = 0;
  if (line.charge > 0) {
    w.db.db_query("update mivo set %s=%d where id=%d", column, static_cast<int>(left),
                  line.line_id);
  }
  if (left == 0) {
    printf("MiVO Line(%s) %s\n", line.name, what);
    return false;
  }
  return true;
}

}  // namespace

void set_state(job_line& line, const char* state) {
  for (const StateRow& row : kStates) {
    if (strcmp(row.state, state) == 0) {
      line.state = row.state;
      line.table = row.table;
      line.table_len = row.table_len;
      return;
    }
  }
}

bool line_finished(const job_line& line) {
  return line.sock == -1 || strcmp(line.state, "OK") == 0 || strcmp(line.state, "RMSG") == 0;
}

void mivo_handleEvent(Worker& w, job_line& line, const char* keyword) {
  printf("handle:%s,%s,%d\n", keyword, line.state, line.line_id);
  for (int i = 0; i < line.table_len; ++i) {
    if (strcmp(line.table[i].keyword, keyword) == 0) {
      line.table[i].handler(w, line);
      return;
    }
  }
}

void dolastsend(Worker& w, job_line& line) {
  const Scheduler& s = w.scheduler;
  std::string d;
  if (strcmp(line.state, "SEND") == 0) {
    // In flight from here: should the worker stop before the result comes,
    // the restarted one counts this number as one that may go twice.
    if (line.sends_id != 0 && line.sends_id != line.marked_sends_id) {
      w.db.db_query("update sends set sending_line=%d where id=%d", line.line_id, line.sends_id);
      line.marked_sends_id = line.sends_id;
    }
    d = "SEND " + std::to_string(line.send_id) + " " + std::to_string(line.sends_id) + " " +
        (line.telnum != nullptr ? line.telnum : "") + "\n";
  } else if (strcmp(line.state, "MSG") == 0) {
    d = "MSG " + std::to_string(line.send_id) + " " + std::to_string(s.msglen) + " " + s.sendsmsg +
        "\n";
  } else if (strcmp(line.state, "PASSWORD") == 0) {
    d = "PASSWORD " + std::to_string(line.send_id) + " " + line.password + "\n";
  } else {
    return;
  }
  send_line_datagram(w, line, d);
}

int check_sms_remain_count(Worker& w, job_line& line) {
  DbResult r = w.db.db_query_store_result(
      "select remain_count,remain_count_d from mivo where id=%d", line.line_id);
  MYSQL_ROW row = db_fetch_row(r);
  if (row == nullptr) return 1;
  // Both counters are charged for an SMS sent, even when the first is down.
  const bool total_ok =
      charge_counter(w, line, "remain_count", col_int(row, 0), "remain count is down");
  const bool day_ok =
      charge_counter(w, line, "remain_count_d", col_int(row, 1), "remain count of day is down");
  return total_ok && day_ok ? 1 : 0;
}

int telpop(Worker& w, job_line& line, int charge) {
  line.charge = charge;
  if (w.draining) return -1;  // a stopping worker starts no number
  if (check_sms_remain_count(w, line) == 0) return -1;
  auto it = w.scheduler.telhead.find(line.list);
  if (it == w.scheduler.telhead.end()) return -1;
  telstr** link = &it->second;
  for (telstr* t = *link; t != nullptr; link = &t->next, t = t->next) {
    if (failed_on(t, &line)) continue;
    *link = t->next;
    t->next = nullptr;
    line.tel = t;
    line.telnum = t->telnum.c_str();
    line.sends_id = t->sends_id;
    return 0;
  }
  return -1;
}

void telpush(Worker& w, job_line& line) {
  if (line.tel != nullptr) {
    telstr*& head = w.scheduler.telhead[line.list];
    line.tel->next = head;
    head = line.tel;
  }
  line.tel = nullptr;
  line.telnum = nullptr;
  line.sends_id = 0;
}

void free_telstr(telstr* t) { delete t; }

void dosend(Worker& w, job_line& line) {
  printf("dosend\n");
  if (telpop(w, line, 0) == 0) {
    line.retries = 3;
    set_state(line, "SEND");
    dolastsend(w, line);
  } else {
    set_state(line, "OK");
  }
}

void dopass(Worker& w, job_line& line) {
  line.retries = 3;
  line.state = "PASSWORD";  // the table stays `ismsg`
  dolastsend(w, line);
}

void dotimeout(Worker& w, job_line& line) {
  printf("dotimeout:%d\n", line.retries);
  if (line.retries-- > 0) {
    ++w.stats.send_resent[Stats::kDialogue];
    dolastsend(w, line);
  } else {
    printf("do rmsg\n");
    line.retries = 20;
    set_state(line, "RMSG");
  }
}

void dormsg(Worker& w, job_line& line) {
  if (line.retries-- > 0) return;
  line.retries = 6;
  set_state(line, "MSG");
  dotimeout(w, line);
}

void dosendwait(Worker&, job_line& line) {
  const DialogueArgs a = parse_dialogue_args(line.args);
  if (a.named && a.sends_id == line.sends_id) line.retries = 3;
}

void dooksend(Worker& w, job_line& line) {
  printf("dooksend\n");
  Scheduler& s = w.scheduler;
  const DialogueArgs a = parse_dialogue_args(line.args);
  // Only this line's current number, still open, is decided: an OK for
  // another number or a finished one changes nothing.
  if (!a.named || a.sends_id != line.sends_id || line.tel == nullptr) return;
  const int sends_id = a.sends_id;
  const int sms_no = a.sms_no;
  // Logged and announced once stored; a refused write is tried again.
  store_send_result(w, sends_id,
                    strprintf("update sends set `over`=1,mivoid=%d,sms_no=%d where id=%d and "
                              "messageid=%d",
                              line.line_id, sms_no, sends_id, s.sendid),
                    strprintf("send sms ok:%d", sends_id));
  ++w.stats.sms_sent[Stats::kDialogue];
  w.sms_recharges.sms_recharge_return_check(w, s.sendid, 1);
  free_telstr(line.tel);
  line.tel = nullptr;
  line.telnum = nullptr;
  line.sends_id = 0;
  if (telpop(w, line, s.sms_count) == 0) {
    line.retries = 4;
    dolastsend(w, line);
  } else {
    set_state(line, "OK");
  }
}

void dosenderror(Worker& w, job_line& line) {
  Scheduler& s = w.scheduler;
  const DialogueArgs a = parse_dialogue_args(line.args);
  const int sends_id = a.sends_id;
  printf("dosenderror:%d:%s\n", line.sends_id, a.after_send_id);
  if (!a.named || sends_id != line.sends_id || line.tel == nullptr) return;
  if (!failed_on(line.tel, &line)) line.tel->failed.push_back(&line);
  line.retries = 0;
  set_state(line, "ERRORSEND");
  if (a.error_no) {
    store_send_result(w, sends_id,
                      strprintf("update sends set mivoid=%d,error_no=%d where id=%d and "
                                "messageid=%d",
                                line.line_id, *a.error_no, sends_id, s.sendid),
                      strprintf("send sms error:%d", sends_id));
    w.sms_recharges.sms_recharge_return_check(w, s.sendid, 0);
  }
  dosendtimeout(w, line);
}

void dosendtimeout(Worker& w, job_line& line) {
  printf("dosendtimeout\n");
  if (line.retries-- > 0) {
    ++w.stats.send_resent[Stats::kDialogue];
    dolastsend(w, line);
    return;
  }
  // Hand the number to a finished line of the same list that has not
  // failed it and may still send; otherwise back to the list.
  if (line.tel != nullptr) {
    job_line* taker = nullptr;
    for (job_line& other : w.scheduler.mivohead) {
      if (&other == &line || other.sock == -1 || strcmp(other.state, "OK") != 0 ||
          other.list != line.list || failed_on(line.tel, &other)) {
        continue;
      }
      other.charge = 0;
      if (check_sms_remain_count(w, other) == 0) continue;
      taker = &other;
      break;
    }
    if (taker != nullptr) {
      taker->tel = line.tel;
      taker->telnum = line.telnum;
      taker->sends_id = line.sends_id;
      taker->retries = 3;
      set_state(*taker, "SEND");
      line.tel = nullptr;
      line.telnum = nullptr;
      line.sends_id = 0;
      dotimeout(w, *taker);
    } else {
      telpush(w, line);
    }
  }
  if (strcmp(line.state, "ERRORSEND") == 0) {
    if (telpop(w, line, 0) == 0) {
      set_state(line, "SEND");
      line.retries = 4;
      dolastsend(w, line);
    } else {
      set_state(line, "OK");
    }
  } else {
    dotimeout(w, line);
  }
}

void send_done(Worker& w) {
  WriteToLog("DONE");
  for (job_line& line : w.scheduler.mivohead) {
    if (line.sock == -1) continue;
    char buf[120];
    const int n = snprintf(buf, sizeof buf, "DONE %d\n", line.send_id);
    if (send_datagram(w.phpsock, line.addr, sizeof line.addr, buf, static_cast<size_t>(n)) < 0) {
      printf("sendto error\n");
    }
  }
}

void release_all(Worker& w) {
  Scheduler& s = w.scheduler;
  for (job_line& line : s.mivohead) {
    // A number in flight is owned by its line until it is released here.
    if (line.tel != nullptr) free_telstr(line.tel);
    line.tel = nullptr;
  }
  s.mivohead.clear();
  for (auto& [list, head] : s.telhead) free_list(head);
  s.telhead.clear();
  s.listed.clear();
  s.telstrcount = 0;
}

namespace {

constexpr long kReplyWaitSeconds = 5;

int64_t micros(const timeval& tv) {
  return static_cast<int64_t>(tv.tv_sec) * 1000000 + static_cast<int64_t>(tv.tv_usec);
}

}  // namespace

int do_select(Worker& w) {
  Scheduler& s = w.scheduler;
  // The end of the 5-second wait for any datagram: only this much quiet
  // counts as every line's time-out. A wake-up without a datagram (a
  // metrics scrape served meanwhile) waits for the rest of it.
  int64_t quiet_until = micros(w.clock.now_tv()) + kReplyWaitSeconds * 1000000;
  while (true) {
    bool done = true;
    for (const job_line& line : s.mivohead) done = done && line_finished(line);
    if (done) {
      send_done(w);
      release_all(w);
      return 0;
    }
    int64_t left = quiet_until - micros(w.clock.now_tv());
    if (left < 0) left = 0;
    const long sec = static_cast<long>(left / 1000000);
    const long usec = static_cast<long>(left % 1000000);
    int nready = wait_for_datagram(w, sec, usec);  // metrics scrapes are served meanwhile
    printf("nready:%d,sec:%ld,usec:%ld\n", nready, sec, usec);
    if (nready < 0 && errno == EINTR) nready = 0;  // a signal (a stop): the wait goes on
    begin_drain(w);  // asked to stop: the numbers in flight end, no new one starts
    if (nready < 0) {
      const int err = errno;
      send_done(w);
      printf("select error: %s\n", strerror(err));
      release_all(w);
      return -1;
    }
    int32_t now = w.clock.now();
    if (nready > 0) {
      phpsock_callback(w);
      now = w.clock.now();
      // Only a reply that did not arrive in time is a time-out: one that
      // waits unread after a stall is read first.
      std::optional<int32_t> read_through;
      for (job_line& line : s.mivohead) {
        if (line.sock == -1 || now - line.last_time <= kReplyWaitSeconds) continue;
        if (!read_through) read_through = replies_read_through(w);
        if (*read_through - line.last_time <= kReplyWaitSeconds) {
          ++w.stats.timeouts_deferred;
          continue;
        }
        mivo_handleEvent(w, line, "TIMEOUT");
        line.last_time = now;
      }
      quiet_until = micros(w.clock.now_tv()) + kReplyWaitSeconds * 1000000;
    } else if (micros(w.clock.now_tv()) >= quiet_until) {
      for (job_line& line : s.mivohead) {
        if (line.sock == -1) continue;
        mivo_handleEvent(w, line, "TIMEOUT");
        line.last_time = now;
      }
      quiet_until = micros(w.clock.now_tv()) + kReplyWaitSeconds * 1000000;
    }
    // The periodic passes of the main loop, without the scheduler.
    periodic_passes(w, now);
  }
}

}  // namespace zovezeri
