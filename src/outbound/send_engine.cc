#include "outbound/send_engine.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <unordered_set>
#include <vector>

#include "base/net.h"
#include "base/text.h"
#include "base/random.h"
#include "core/worker.h"
#include "notify/notify.h"
#include "outbound/outbound.h"
#include "store/log.h"

namespace zovezeri {
namespace {

// Unlinks `node` from the singly linked list that runs from `head` to
// `tail`, by a walk from the head (the lists keep no back links).
template <typename T>
void unlink(T*& head, T*& tail, T* node) {
  T* prev = nullptr;
  for (T* p = head; p != nullptr && p != node; p = p->next) prev = p;
  (prev != nullptr ? prev->next : head) = node->next;
  if (tail == node) tail = prev;
  node->next = nullptr;
}

constexpr const char* kModule = "send_sms";
constexpr size_t kDatagramBuf = 1200;

// Room for the longest send id a MSG datagram can carry.
constexpr size_t kSendIdWidth = 11;

// Whether "MSG <send id> <text_len> <text>\n" fits the datagram buffer
// (with room for its terminating zero).
bool msg_fits(size_t text_len) {
  const size_t len_digits = std::to_string(text_len).size();
  return 4 + kSendIdWidth + 1 + len_digits + 1 + text_len + 1 < kDatagramBuf;
}

// Blank-separated words of a reply, bounded by its length.
struct Words {
  std::string_view w[4];
  int n = 0;
};

Words split_words(const char* text, size_t len) {
  Words out;
  const char* p = text;
  const char* end = text + strnlen(text, len);
  while (out.n < 4) {
    while (p < end && isspace(static_cast<unsigned char>(*p))) ++p;
    if (p >= end) break;
    const char* s = p;
    while (p < end && !isspace(static_cast<unsigned char>(*p))) ++p;
    out.w[out.n++] = std::string_view(s, p - s);
  }
  return out;
}

// The leading decimal of `s` as "%d" reads it (white space, a sign, digits),
// held at the 32-bit limits; false when there is none.
bool leading_int(std::string_view s, int* out) {
  const std::optional<int32_t> v = read_int_saturated(s.data(), s.data() + s.size());
  if (v) *out = *v;
  return v.has_value();
}

}  // namespace

SendEngine::~SendEngine() {
  for (send_line* l = send_line_head; l != nullptr;) {
    send_line* next = l->next;
    delete l;
    l = next;
  }
  for (tel_node* t = tel_list_head; t != nullptr;) {
    tel_node* next = t->next;
    delete t;
    t = next;
  }
  for (msg_node* m = msg_list_head; m != nullptr;) {
    msg_node* next = m->next;
    delete m;
    m = next;
  }
}

// ---- lookups ----

send_line* SendEngine::find_by_send_id(int send_id) const {
  if (send_id == 0) return nullptr;
  for (send_line* l = send_line_head; l != nullptr; l = l->next) {
    if (l->send_id == send_id) return l;
  }
  return nullptr;
}

send_line* SendEngine::find_line(int line_id) const {
  auto it = line_by_id_.find(line_id);
  return it == line_by_id_.end() ? nullptr : it->second;
}

tel_node* SendEngine::find_tel(int sends_id) const {
  auto it = tel_by_sends_id_.find(sends_id);
  return it == tel_by_sends_id_.end() ? nullptr : it->second;
}

msg_node* SendEngine::find_msg(int message_id) const {
  auto it = msg_by_id_.find(message_id);
  return it == msg_by_id_.end() ? nullptr : it->second;
}

bool SendEngine::eligible(const send_line* line, const tel_node* dest) const {
  if (line->entry == nullptr || !line->entry->login) return false;
  const bool fits = dest->line_id == line->line_id ||
                    (dest->line_id == 0 && dest->prov_id == line->entry->provider) ||
                    (dest->line_id == 0 && dest->prov_id == 0);
  return fits && line->line_id != dest->failed_line1 && line->line_id != dest->failed_line2;
}

// ---- destinations waiting for a line ----

std::map<uint64_t, tel_node*>& SendEngine::waiting_queue(const tel_node* t) {
  return t->line_id != 0 ? waiting_by_line_[t->line_id] : waiting_by_prov_[t->prov_id];
}

void SendEngine::set_sending_line(tel_node* t, int line_id) {
  if ((t->sending_line == 0) != (line_id == 0)) {
    if (line_id == 0) {
      waiting_queue(t)[t->seq] = t;
    } else {
      waiting_queue(t).erase(t->seq);
    }
  }
  t->sending_line = line_id;
}

tel_node* SendEngine::first_waiting(const send_line* line) const {
  if (line->entry == nullptr || !line->entry->login) return nullptr;
  // The destinations a line may carry wait in at most three queues: bound to
  // the line, of its provider, of any provider. The first in insertion order
  // that has not failed on the line is the one a walk of the list finds.
  tel_node* best = nullptr;
  auto scan = [&](const auto& queues, int key) {
    auto q = queues.find(key);
    if (q == queues.end()) return;
    for (const auto& [seq, t] : q->second) {
      if (best != nullptr && seq > best->seq) return;
      if (eligible(line, t)) {
        best = t;
        return;
      }
    }
  };
  scan(waiting_by_line_, line->line_id);
  scan(waiting_by_prov_, line->entry->provider);
  if (line->entry->provider != 0) scan(waiting_by_prov_, 0);
  return best;
}

tel_node* SendEngine::first_waiting_by_walk(const send_line* line) const {
  for (tel_node* t = tel_list_head; t != nullptr; t = t->next) {
    if (t->sending_line == 0 && eligible(line, t)) return t;
  }
  return nullptr;
}

// ---- load ----

void SendEngine::reload_check(Worker& w, int32_t now) {
  if (last_load_ == 0) return;  // not started yet (its timer, or a "CRON2")
  if (now - last_load_ < kReloadSeconds && now >= last_load_) return;
  send_sms_init(w, 0);
}

int SendEngine::send_sms_init(Worker& w, int message_id) {
  DLOG(kModule, "start");
  if (message_id == 0) last_load_ = w.clock.now();
  w.db.db_query(
      "update message set `over`=2 where type=100 and `over`=0 and time < (NOW() - interval 24 "
      "hour)");
  char filter[40] = "";
  if (message_id != 0) snprintf(filter, sizeof filter, "id='%d' and ", message_id);
  // Instances sharing a job take its destinations in different orders:
  // each first those of its own slice of the ids, in id order, then the
  // others' from the far end, so that two engines seldom reach for the same
  // row and one that is alone still takes them all.
  std::string order;
  const Cluster::Slice slice = w.cluster.slice(w);
  if (slice.count > 1) {
    order = strprintf(" order by id mod %d = %d desc, if(id mod %d = %d, id, -id)", slice.count,
                      slice.index, slice.count, slice.index);
  }
  // Only the columns the engine uses: `tel` may hold a whole job's numbers.
  // A job an application queued for later (`due`) waits until then; the
  // reload every kReloadSeconds takes it once it is due.
  DbResult res = w.db.db_query_store_result(
      "select id,prov,mivoid,msg from message where %s type=100 and `over`!=2 and "
      "due<=unix_timestamp() order by id limit %d",
      filter, kLoadMessages);
  while (MYSQL_ROW row = db_fetch_row(res)) {
    const unsigned long* lengths = mysql_fetch_lengths(res.get());
    const int id = col_int(row, 0);
    const int prov = col_int(row, 1);
    const int mivoid = col_int(row, 2);
    // A message loaded already takes the open destinations it does not
    // have: those another instance let go (it fell silent).
    msg_node* msg = find_msg(id);
    const bool known = msg != nullptr;
    if (!known) {
      msg = msg_list_add(id, col(row, 3), row[3] != nullptr ? lengths[3] : 0);
      if (msg == nullptr) continue;
    }
    const bool fits = msg_fits(msg->text.size());

    // Open destinations, but not those another instance holds now.
    DbResult tels = w.db.db_query_store_result(
        "select id,telnum from sends where messageid=%d and `over`=0 and error_no IS NULL and "
        "(sending_line=0 or instance in ('%s',''))%s",
        id, w.cluster.name_sql().c_str(), order.c_str());
    if (!fits) {
      // Never sent cut: every open destination of the message ends as failed.
      const uint64_t open = db_num_rows(tels);
      WriteToLog("send_sms: message %d: its text of %d bytes does not fit the MSG datagram; "
                 "its %llu destinations fail with error %d",
                 id, msg->text_len, static_cast<unsigned long long>(open), kTextTooLong);
      while (MYSQL_ROW t = db_fetch_row(tels)) {
        store_sends_change(w, col_int(t, 0),
                           strprintf("update sends set mivoid=0,error_no=%d,time=now() where id=%d",
                                     kTextTooLong, col_int(t, 0)));
      }
      msg_list_delete(w, msg);
      continue;
    }
    int rows = 0;
    // Held while its destinations are added: one that another instance
    // holds is dropped at once, and must not end the message meanwhile.
    ++msg->pending;
    while (MYSQL_ROW t = db_fetch_row(tels)) {
      if (known && find_tel(col_int(t, 0)) != nullptr) continue;
      // Ended here already; its result waits to be written again.
      if (result_pending(w, col_int(t, 0))) continue;
      // The whole column: a NUL byte inside would cut the number short.
      const unsigned long* tl = mysql_fetch_lengths(tels.get());
      const std::string_view telnum =
          trim_blanks(std::string_view(col(t, 1), t[1] != nullptr && tl != nullptr ? tl[1] : 0));
      if (!sendable_number(telnum)) {
        WriteToLog("send_sms: message %d: number \"%s\" of destination %d is not sent (no digit "
                   "or a NUL byte); it fails with error %d",
                   id, loggable(telnum).c_str(), col_int(t, 0), kUnusableNumber);
        store_sends_change(w, col_int(t, 0),
                           strprintf("update sends set mivoid=0,error_no=%d,time=now() where id=%d",
                                     kUnusableNumber, col_int(t, 0)));
        continue;
      }
      ++rows;
      ++msg->pending;
      tel_list_add(w, msg, col_int(t, 0), std::string(telnum).c_str(), prov, mivoid);
    }
    if (rows > 0 && !known) w.db.db_query("update message set `over`=1 where id=%d", id);
    if (--msg->pending <= 0) msg_list_delete(w, msg);
  }
  return 0;
}

msg_node* SendEngine::msg_list_add(int message_id, const char* text, size_t len) {
  DLOG(kModule, "start");
  if (find_msg(message_id) != nullptr) return nullptr;
  auto* m = new msg_node;
  m->message_id = message_id;
  m->text.assign(text, len);
  m->text_len = static_cast<int>(len);
  if (msg_list_tail_ != nullptr) {
    msg_list_tail_->next = m;
  } else {
    msg_list_head = m;
  }
  msg_list_tail_ = m;
  msg_by_id_[message_id] = m;
  return m;
}

tel_node* SendEngine::tel_list_add(Worker& w, msg_node* msg, int sends_id, const char* telnum,
                                   int prov_id, int line_id) {
  DLOG(kModule, "tel_list_add start");
  if (find_tel(sends_id) != nullptr) return nullptr;
  DLOG(kModule, "add sms plan, num:%s, msg_id:%d, tel_id:%d, prov_id:%d, line_id:%d", telnum,
       msg->message_id, sends_id, prov_id, line_id);
  auto* t = new tel_node;
  t->sends_id = sends_id;
  t->message_id = msg->message_id;
  t->prov_id = prov_id;
  t->line_id = line_id;
  t->telnum = telnum;
  t->message = msg;
  t->prev = tel_list_tail_;
  if (tel_list_tail_ != nullptr) {
    tel_list_tail_->next = t;
  } else {
    tel_list_head = t;
  }
  tel_list_tail_ = t;
  tel_by_sends_id_[sends_id] = t;
  t->seq = ++next_seq_;
  waiting_queue(t)[t->seq] = t;  // free to be taken until a line starts it
  send_sms_start_by_tel(w, t);
  return t;
}

// ---- finding work ----

void SendEngine::set_state(send_line* line, int state) {
  idle_lines_ += (state == L_IDLE) - (line->state == L_IDLE);
  line->state = state;
}

// 0: started on a line; -1: waits with no line; -2: finished as failed (the
// node is gone).
int SendEngine::send_sms_start_by_tel(Worker& w, tel_node* dest) {
  DLOG(kModule, "start");
  // With no idle line at all, a destination that never failed just waits:
  // the count of eligible lines only matters after a failure. A stopping
  // worker starts nothing.
  if (w.draining || (idle_lines_ == 0 && dest->failed_line1 == 0)) {
    set_sending_line(dest, 0);
    return -1;
  }
  int count = 0;
  for (send_line* l = send_line_head; l != nullptr; l = l->next) {
    if (!eligible(l, dest)) continue;
    if (l->state == L_IDLE) return send_sms_start(w, l, dest) ? 0 : -2;
    ++count;
  }
  if (count == 0 && dest->failed_line1 != 0) {
    tel_list_delete(w, dest, dest->error_no, 0);
    return -2;
  }
  set_sending_line(dest, 0);
  return -1;
}

int SendEngine::send_sms_start_by_line(Worker& w, send_line* line, bool rotate) {
  DLOG(kModule, "start");
  const bool logged_in = line->entry != nullptr && line->entry->login;
  if (logged_in) {
    claim_refused_ = false;
    // A stopping worker starts nothing: the line rests.
    while (tel_node* t = w.draining ? nullptr : first_waiting(line)) {
      if (send_sms_start(w, line, t)) return 0;
      if (claim_refused_) break;  // the database is away: no claim goes through now
    }
    set_state(line, L_IDLE);
    if (rotate) send_line_to_tail(line);
  }
  return -1;
}

bool SendEngine::send_sms_start(Worker& w, send_line* line, tel_node* dest) {
  DLOG(kModule, "start");
  DLOG(kModule, "start send sms, line:%d, num:%s", line->line_id, dest->telnum.c_str());
  // The claim: the row is taken where it is open and free, or held by this
  // instance already (a restart, another of its lines). Where another
  // instance has it, or it ended there, this instance lets it go.
  const char* me = w.cluster.name_sql().c_str();
  if (w.db.db_query("update sends set sending_line=%d,instance='%s' where id=%d and `over`=0 and "
                    "error_no is null and (sending_line=0 or instance in ('%s',''))",
                    line->line_id, me, dest->sends_id, me) != 0) {
    // Not claimed, so not sent: the next load takes it up again.
    WriteToLog("send_sms: destination %d could not be claimed (database error); taken up again "
               "at the next load",
               dest->sends_id);
    claim_refused_ = true;
    tel_list_forget(w, dest);
    return false;
  }
  if (w.db.affected_rows() == 0) {
    DLOG(kModule, "destination %d is held by another instance", dest->sends_id);
    ++w.stats.claims_lost;
    const int message_id = dest->message_id;
    tel_list_forget(w, dest);
    prune_taken(w, message_id);
    return false;
  }
  ++w.stats.claims_won;
  if (line->send_id != 0 && line->last_message_id != dest->message_id) send_done(w, line);
  set_state(line, L_MSG);
  line->recipient = dest;
  line->last_message_id = dest->message_id;
  line->send_id = line_send_id(dest->message, line->line_id);
  set_sending_line(dest, line->line_id);
  line->retries = 3;
  send_sms_do_last_send(w, line);
  return true;
}

int SendEngine::line_send_id(msg_node* msg, int line_id) {
  auto [it, fresh] = msg->line_send_ids.try_emplace(line_id, 0);
  // Never 0 (no id), never one that another line answers to now.
  while (fresh && (it->second == 0 || find_by_send_id(it->second) != nullptr)) {
    it->second = random_id() % 2000000000;
  }
  return it->second;
}

void SendEngine::send_line_to_tail(send_line* line) {
  set_state(line, L_IDLE);
  if (line == send_line_tail_) return;
  DLOG(kModule, "set line%d to tail", line->line_id);
  unlink(send_line_head, send_line_tail_, line);
  send_line_tail_->next = line;
  send_line_tail_ = line;
}

// ---- datagrams ----

void SendEngine::send_sms_do_last_send(Worker& w, send_line* line) {
  DLOG(kModule, "start");
  if (line->send_id == 0 || line->entry == nullptr) return;
  char buf[kDatagramBuf];
  memset(buf, 0, sizeof buf);
  int n = 0;
  const tel_node* dest = line->recipient;
  switch (line->state) {
    case L_MSG:
      if (dest == nullptr) break;
      DLOG(kModule, "L_MSG");
      if (msg_fits(dest->message->text.size())) {
        n = snprintf(buf, sizeof buf, "MSG %d %d ", line->send_id, dest->message->text_len);
        memcpy(buf + n, dest->message->text.data(), dest->message->text.size());
        n += static_cast<int>(dest->message->text.size());
        buf[n++] = '\n';
      }
      DLOG(kModule, "L_MSG");
      break;
    case L_PASSWORD:
      n = snprintf(buf, sizeof buf, "PASSWORD %d %s\n", line->send_id,
                   line->entry->password.c_str());
      break;
    case L_SEND:
      if (dest == nullptr) break;
      n = snprintf(buf, sizeof buf, "SEND %d %d %s\n", line->send_id, dest->sends_id,
                   dest->telnum.c_str());
      break;
    case L_DONE:
      n = snprintf(buf, sizeof buf, "DONE %d\n", line->send_id);
      break;
    default:
      break;
  }
  if (n >= static_cast<int>(sizeof buf)) n = sizeof buf - 1;
  printf("****\n%s****\n", buf);
  line->last_sent = w.clock.now();
  if (n <= 0) return;
  if (send_datagram(w.phpsock, line->entry->addr, line->entry->addrlen, buf,
                    static_cast<size_t>(n)) < 0) {
    printf("sendto error\n");
  }
}

void SendEngine::send_done(Worker& w, send_line* line) {
  set_state(line, L_DONE);
  send_sms_do_last_send(w, line);
}

// ---- replies ----

SendReply parse_send_reply(const char* text, size_t len) {
  SendReply r;
  const Words words = split_words(text, len);
  if (words.n > 0) r.cmd = words.w[0].substr(0, 63);
  int n = 0;
  if (words.n > 1 && leading_int(words.w[1], &n)) r.send_id = n;
  if (words.n > 2 && leading_int(words.w[2], &n)) r.sends_id = n;
  if (words.n > 3 && leading_int(words.w[3], &n)) r.sms_no = n;
  // The number after the first colon of the whole reply. Without one, or
  // when it reads as 0 (which would store the failure as a success), the
  // reply counts as error 500.
  const char* end = text + strnlen(text, len);
  const char* colon = static_cast<const char*>(memchr(text, ':', end - text));
  if (colon != nullptr && leading_int(std::string_view(colon + 1, end - colon - 1), &n) && n != 0) {
    r.error_no = n;
  }
  return r;
}

void SendEngine::send_sms_recv(Worker& w, send_line* line, const char* text, size_t len) {
  DLOG(kModule, "start");
  const SendReply reply = parse_send_reply(text, len);
  const std::string& cmd = reply.cmd;
  DLOG(kModule, "line_id:%d, cmd:%s, %d, line_status:%d, send_id:%d", line->line_id, cmd.c_str(),
       reply.send_id.value_or(0), line->state, line->send_id);
  if (!reply.send_id || *reply.send_id != line->send_id || line->send_id == 0) return;

  switch (line->state) {
    case L_MSG:
      if (cmd == "SEND" || cmd == "PASSWORD") {
        line->retries = 3;
        set_state(line, cmd == "SEND" ? L_SEND : L_PASSWORD);
        send_sms_do_last_send(w, line);
      }
      break;
    case L_PASSWORD:
      if (cmd == "SEND") {
        line->retries = 3;
        set_state(line, L_SEND);
        send_sms_do_last_send(w, line);
      }
      break;
    case L_SEND: {
      tel_node* dest = line->recipient;
      if (dest == nullptr || !reply.sends_id || *reply.sends_id != dest->sends_id) return;
      if (cmd == "OK") {
        tel_list_delete(w, dest, 0, reply.sms_no);
        send_sms_start_by_line(w, line, true);
      } else if (cmd == "WAIT") {
        line->retries = 3;
      } else if (cmd == "ERROR") {
        send_sms_error(w, line, reply.error_no);
      }
      break;
    }
    default:
      break;
  }
}

void SendEngine::send_sms_error(Worker& w, send_line* line, int error_no) {
  DLOG(kModule, "start");
  tel_node* dest = line->recipient;
  if (dest == nullptr) return;
  line->recipient = nullptr;
  if (dest->failed_line1 == 0 || dest->failed_line2 == 0) {
    (dest->failed_line1 == 0 ? dest->failed_line1 : dest->failed_line2) = line->line_id;
    dest->error_no = error_no;
    const int sends_id = dest->sends_id;
    if (send_sms_start_by_tel(w, dest) == -1) {
      release_row(w, sends_id);
    }
  } else {
    const int message_id = dest->message_id;
    tel_list_delete(w, dest, error_no, 0);
    w.sms_recharges.sms_recharge_return_check(w, message_id, 0);
  }
  send_sms_start_by_line(w, line, true);
}

// ---- time-outs and line events ----

// A destination this instance lets go; one that another instance holds now
// (it took this one over) is left as it is.
void SendEngine::release_row(Worker& w, int sends_id) {
  w.db.db_query("update sends set sending_line=0 where id=%d and instance='%s'", sends_id,
                w.cluster.name_sql().c_str());
}

void SendEngine::release_destination(Worker& w, send_line* line) {
  tel_node* dest = line->recipient;
  if (dest == nullptr) return;
  line->recipient = nullptr;
  const int sends_id = dest->sends_id;
  if (send_sms_start_by_tel(w, dest) == -1) {
    release_row(w, sends_id);
  }
}

void SendEngine::check_send_timeout(Worker& w) {
  const int32_t now = w.clock.now();
  if (now - last_check_ < 1) return;
  last_check_ = now;
  // A line that finds work moves to the tail: walk a copy of the order.
  std::vector<send_line*> lines;
  for (send_line* l = send_line_head; l != nullptr; l = l->next) lines.push_back(l);
  // Replies that arrived in time but wait unread (the worker stalled) are
  // read before their lines time out: a resend now would send the SMS again.
  std::optional<int32_t> read_through;
  for (send_line* l : lines) {
    if (l->recipient != nullptr && l->state != L_IDLE) {
      if (now - l->last_sent <= 4) continue;
      if (!read_through) read_through = replies_read_through(w);
      if (*read_through - l->last_sent <= 4) {
        ++w.stats.timeouts_deferred;
        continue;
      }
      if (l->retries > 0) {
        --l->retries;
        ++w.stats.send_resent[Stats::kEngine];
        send_sms_do_last_send(w, l);
        continue;
      }
      // Given up: the line rests and its destination goes on or waits. The
      // line keeps its send id and is not recorded as failed.
      set_state(l, L_REST);
      l->retries = kRestPasses;
      release_destination(w, l);
    } else if (l->state == L_REST) {
      // A resting line returns to work after its passes of rest.
      if (--l->retries <= 0) send_sms_start_by_line(w, l, true);
    }
  }
}

void SendEngine::line_from_logout_to_login(Worker& w, int line_id) {
  DLOG(kModule, "start");
  send_line* line = find_line(line_id);
  if (line == nullptr) return;
  if (line->recipient != nullptr) {
    // Mid-exchange past the text, the gateway's answer or the time-out pass
    // carries on.
    if (line->state != L_MSG) return;
    tel_node* dest = line->recipient;
    line->recipient = nullptr;
    set_sending_line(dest, 0);
    release_row(w, dest->sends_id);
  }
  send_sms_start_by_line(w, line, false);
}

void SendEngine::send_line_add(int line_id, ka_line* entry) {
  if (find_line(line_id) != nullptr) return;
  DLOG(kModule, "start:%d", line_id);
  auto* l = new send_line;
  l->line_id = line_id;
  l->entry = entry;
  ++idle_lines_;
  if (send_line_tail_ != nullptr) {
    send_line_tail_->next = l;
  } else {
    send_line_head = l;
  }
  send_line_tail_ = l;
  line_by_id_[line_id] = l;
}

void SendEngine::send_line_delete(Worker& w, send_line* line) {
  DLOG(kModule, "start");
  // Every removed line closes its exchange, and its destination is handed on.
  if (line->send_id != 0) send_done(w, line);
  set_state(line, L_IDLE);
  tel_node* dest = line->recipient;
  line->recipient = nullptr;
  unlink(send_line_head, send_line_tail_, line);
  line_by_id_.erase(line->line_id);
  --idle_lines_;  // it was made idle above
  delete line;
  if (dest != nullptr) {
    const int sends_id = dest->sends_id;
    if (send_sms_start_by_tel(w, dest) == -1) {
      release_row(w, sends_id);
    }
  }
}

void SendEngine::registry_loaded(Worker& w) {
  DLOG(kModule, "start");
  // Without rotation the order of the lines stays as it is during the walk.
  for (send_line* l = send_line_head; l != nullptr; l = l->next) {
    if (l->state == L_IDLE && l->recipient == nullptr && l->entry != nullptr && l->entry->login) {
      send_sms_start_by_line(w, l, false);
    }
  }
}

// ---- finishing ----

void SendEngine::tel_list_forget(Worker& w, tel_node* dest) {
  tel_list_unlink(dest);
  msg_node* msg = dest->message;
  delete dest;
  if (--msg->pending <= 0) msg_list_delete(w, msg);
}

int SendEngine::lines_in_flight() const {
  int n = 0;
  for (const send_line* l = send_line_head; l != nullptr; l = l->next) {
    n += l->state == L_MSG || l->state == L_PASSWORD || l->state == L_SEND;
  }
  return n;
}

void SendEngine::prune_taken(Worker& w, int message_id) {
  const int32_t now = w.clock.now();
  if (now == last_prune_ || find_msg(message_id) == nullptr) return;
  last_prune_ = now;
  DbResult r = w.db.db_query_store_result(
      "select id from sends where messageid=%d and `over`=0 and error_no IS NULL and "
      "(sending_line=0 or instance in ('%s',''))",
      message_id, w.cluster.name_sql().c_str());
  if (!r) return;
  std::unordered_set<int> open;
  while (MYSQL_ROW row = db_fetch_row(r)) open.insert(col_int(row, 0));
  std::vector<int> gone;
  for (tel_node* t = tel_list_head; t != nullptr; t = t->next) {
    if (t->message_id == message_id && t->sending_line == 0 && open.count(t->sends_id) == 0) {
      gone.push_back(t->sends_id);
    }
  }
  DLOG(kModule, "message %d: %zu destinations taken or ended elsewhere let go", message_id,
       gone.size());
  // By id: forgetting the last one ends the message and frees its nodes.
  for (int id : gone) {
    if (tel_node* t = find_tel(id)) tel_list_forget(w, t);
  }
}

void SendEngine::tel_list_unlink(tel_node* dest) {
  if (dest->prev != nullptr) {
    dest->prev->next = dest->next;
  } else {
    tel_list_head = dest->next;
  }
  if (dest->next != nullptr) {
    dest->next->prev = dest->prev;
  } else {
    tel_list_tail_ = dest->prev;
  }
  tel_by_sends_id_.erase(dest->sends_id);
  if (dest->sending_line == 0) waiting_queue(dest).erase(dest->seq);
  if (dest->sending_line != 0) {
    send_line* l = find_line(dest->sending_line);
    if (l != nullptr && l->recipient == dest) l->recipient = nullptr;
  }
}

void SendEngine::tel_list_delete(Worker& w, tel_node* dest, int error_no, int sms_no) {
  DLOG(kModule, "start");
  tel_list_unlink(dest);
  ++(error_no != 0 ? w.stats.sms_failed : w.stats.sms_sent)[Stats::kEngine];
  // Announced once stored; a write the database refused is tried again and
  // the destination stays out of every line's hands meanwhile.
  if (error_no != 0) {
    store_send_result(w, dest->sends_id,
                      strprintf("update sends set mivoid=%d,error_no=%d,time=now() where id=%d "
                                "and instance in ('%s','')",
                                dest->sending_line, error_no, dest->sends_id,
                                w.cluster.name_sql().c_str()),
                      "");
  } else {
    const int line_id = dest->sending_line != 0   ? dest->sending_line
                        : dest->failed_line2 != 0 ? dest->failed_line2
                                                  : dest->failed_line1;
    store_send_result(
        w, dest->sends_id,
        strprintf("update sends set mivoid=%d,`over`=1,sms_no='%d',time=now() where id=%d and "
                  "instance in ('%s','')",
                  line_id, sms_no, dest->sends_id, w.cluster.name_sql().c_str()),
        "");
  }
  msg_node* msg = dest->message;
  delete dest;
  if (--msg->pending <= 0) msg_list_delete(w, msg);
}

void SendEngine::msg_list_delete(Worker& w, msg_node* msg) {
  DLOG(kModule, "start");
  std::vector<send_line*> rested;
  for (send_line* l = send_line_head; l != nullptr; l = l->next) {
    const auto id = msg->line_send_ids.find(l->line_id);
    if (l->send_id == 0 || id == msg->line_send_ids.end() || l->send_id != id->second) continue;
    if (l->state == L_REST) rested.push_back(l);
    send_done(w, l);
    set_state(l, L_IDLE);
    l->send_id = 0;
  }
  free_msg(w, msg);
  // A line that rested on this message is free again: it looks for work.
  for (send_line* l : rested) {
    if (l->state == L_IDLE && l->recipient == nullptr) send_sms_start_by_line(w, l, false);
  }
}

void SendEngine::free_msg(Worker& w, msg_node* msg) {
  DLOG(kModule, "start");
  unlink(msg_list_head, msg_list_tail_, msg);
  msg_by_id_.erase(msg->message_id);
  // Closed once no destination is open, whichever instance ended them: one
  // that another instance still sends keeps it open.
  w.db.db_query("update message set `over`=2 where id=%d and not exists (select 1 from sends "
                "where messageid=%d and `over`=0 and error_no is null)",
                msg->message_id, msg->message_id);
  delete msg;
}

}  // namespace zovezeri
