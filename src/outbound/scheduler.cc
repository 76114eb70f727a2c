#include "outbound/scheduler.h"

#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "base/net.h"
#include "base/text.h"
#include "core/worker.h"
#include "lines/reply_guard.h"
#include "outbound/dialogue.h"
#include "store/log.h"

namespace zovezeri {
namespace {

constexpr const char* kModule = "send_sms";

// The job columns, in the order of the job queries.
enum JobCol {
  kId,
  kUserid,
  kReceiverid,
  kReceiverid1,
  kReceiverid2,
  kMsg,
  kCrontime,
  kGroupid,
  kGroupid1,
  kGroupid2,
  kType,
  kRecv,
  kRecv1,
  kRecv2,
  kTel,
  kProv,
  kTotal,
  kTime
};
constexpr const char* kJobColumns =
    "id,userid,receiverid,receiverid1,receiverid2,msg,crontime,groupid,groupid1,groupid2,type,"
    "recv,recv1,recv2,tel,prov,total,time";

// Longest "MSG <send id> <length> " in front of the text, and its line feed.
constexpr size_t kMsgOverhead = sizeof("MSG -2147483648 2147483647 ") - 1 + 1;

void load_prefixes(Worker& w) {
  Scheduler& s = w.scheduler;
  s.prefixes.clear();
  DbResult r = w.db.db_query_store_result("select id,inter,local from prov order by id");
  while (MYSQL_ROW row = db_fetch_row(r)) {
    // The first row of an id wins, as a walk in id order finds it.
    s.prefixes.emplace(col_int(row, 0), prov_prefix{col(row, 1), col(row, 2)});
  }
}

bool starts_with(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

// Inserts the `sends` row of a number and reads its id; 0 when refused.
int insert_sends(Worker& w, const std::string& number, int recvid, int recvlev, int provider,
                 int line_id, bool with_line, int count) {
  Scheduler& s = w.scheduler;
  int rc;
  if (with_line) {
    rc = w.db.db_query(
        "INSERT INTO sends (messageid,userid,telnum,recvid,recvlev,provider,mivoid,total) VALUES "
        "(%d,%d,'%s',%d,%d,%d,%d,%d)",
        s.sendid, s.userid, w.db.esc(number).c_str(), recvid, recvlev, provider, line_id, count);
  } else {
    rc = w.db.db_query(
        "INSERT INTO sends (messageid,userid,telnum,recvid,recvlev,provider,total) VALUES "
        "(%d,%d,'%s',%d,%d,%d,%d)",
        s.sendid, s.userid, w.db.esc(number).c_str(), recvid, recvlev, provider, count);
  }
  if (rc != 0) return 0;
  return w.db.last_insert_id();
}

// The key of a destination row of a resumed job: its line for the jobs that
// send through every line (types 6 and 7), else its provider; then the number.
std::string existing_key(bool per_line, int line_or_provider, const std::string& number) {
  return (per_line ? "L" : "P") + std::to_string(line_or_provider) + "\n" + number;
}

// A resumed job: the destination rows it has, so that each number goes on
// from its own row and one already sent or failed is not sent again.
void load_existing(Worker& w, bool per_line) {
  Scheduler& s = w.scheduler;
  s.existing.clear();
  DbResult r = w.db.db_query_store_result(
      "select id,telnum,provider,mivoid,`over`=0 and error_no is null from sends where "
      "messageid=%d",
      s.sendid);
  while (MYSQL_ROW row = db_fetch_row(r)) {
    const unsigned long* lengths = mysql_fetch_lengths(r.get());
    const std::string tel(col(row, 1), lengths != nullptr ? lengths[1] : strlen(col(row, 1)));
    s.existing.emplace(existing_key(per_line, col_int(row, per_line ? 3 : 2), tel),
                       Scheduler::ExistingRow{col_int(row, 0), col_int(row, 4) != 0});
  }
}

// Adds a number at the head of list `list` unless it repeats the head.
int add_number(Worker& w, const std::string& number, int list, int recvid, int recvlev,
               int provider, int line_id, bool with_line, int count) {
  Scheduler& s = w.scheduler;
  if (number.empty()) return -1;
  if (number.size() > kTelBytes) {
    WriteToLog("number too long, not sent: message %d", s.sendid);
    return -1;
  }
  telstr*& head = s.telhead[list];
  if (s.listed[list].count(number) != 0) return -1;
  if (s.numbers >= kJobNumbersMax) {
    WriteToLog("too many numbers, the rest not sent: message %d", s.sendid);
    return -1;
  }
  int sends_id = 0;
  if (s.resuming) {
    // A resumed job goes on from the rows it has; a number that has none
    // was not written yet when its instance stopped, except in the jobs
    // that send through every line, whose rows name the lines they had.
    auto it = s.existing.find(existing_key(with_line, with_line ? line_id : provider, number));
    if (it != s.existing.end()) {
      const Scheduler::ExistingRow row = it->second;
      s.existing.erase(it);
      if (!row.open) return -1;
      sends_id = row.sends_id;
    } else if (with_line) {
      return -1;
    }
  }
  if (sends_id == 0)
    sends_id = insert_sends(w, number, recvid, recvlev, provider, line_id, with_line, count);
  if (sends_id == 0) return -1;  // no row, no SMS: nothing could record its result
  telstr* t = new telstr;
  t->telnum = number;
  t->sends_id = sends_id;
  t->recvid = recvid;
  t->recvlev = recvlev;
  t->next = head;
  head = t;
  s.listed[list].insert(number);
  ++s.numbers;
  return 0;
}

// The numbers of a comma list, left to right, each trimmed of the blanks
// around it. An empty piece is skipped; a piece that holds a NUL byte or no
// digit at all is never sent, and the log names it.
template <typename F>
void for_each_number(int message, std::string_view text, F&& f) {
  while (true) {
    const size_t comma = text.find(',');
    const std::string_view piece = trim_blanks(text.substr(0, comma));
    if (!piece.empty()) {
      if (sendable_number(piece)) {
        f(std::string(piece));
      } else {
        WriteToLog("message %d: number \"%s\" not sent (no digit or a NUL byte)", message,
                   loggable(piece).c_str());
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
}

void send_msg(Worker& w, job_line& line) {
  Scheduler& s = w.scheduler;
  std::string d = "MSG " + std::to_string(line.send_id) + " " + std::to_string(s.msglen) + " ";
  d += s.sendsmsg;
  d += "\n";
  if (send_datagram(w.phpsock, line.addr, sizeof line.addr, d) < 0) {
    printf("sendto error\n");
    line.sock = -1;
    return;
  }
  printf("%s", d.c_str());
  set_state(line, "MSG");
  line.retries = 3;
  line.last_time = w.clock.now();  // its 5 s for a reply start now
}

template <size_t N>
void copy_name(char (&dst)[N], const char* src) {
  copy_cut(dst, std::string_view(src, strnlen(src, N)));
}

// The closing of a job: `over`=2 unless its crontime moved ahead (a job due
// in the second it ends is closed), then the automatic-send job is kept
// queued.
void close_job(Worker& w, bool auto_send_job) {
  Scheduler& s = w.scheduler;
  // The numbers that failed for good: an error stored and no line sent them
  // after it (an error reply alone may be followed by another line's OK).
  {
    DbResult r = w.db.db_query_store_result(
        "select count(*) from sends where messageid=%d and error_no is not null and `over`=0",
        s.sendid);
    if (MYSQL_ROW row = db_fetch_row(r)) {
      w.stats.sms_failed[Stats::kDialogue] += static_cast<uint64_t>(col_int(row, 0));
    }
  }
  w.db.db_query("update message set `over`=2 where id=%d and crontime<=%ld", s.sendid,
                static_cast<long>(w.clock.now()));
  if (w.auto_send && w.auto_send_follow_up != nullptr) {
    if (auto_send_job) {
      w.auto_send_follow_up(w, *w.auto_send);
    } else if (w.auto_send->auto_send != 0) {
      DbResult r = w.db.db_query_store_result("select id from message where `over`=0 and type=7");
      if (db_num_rows(r) != 1) w.auto_send_follow_up(w, *w.auto_send);
    }
  }
}

}  // namespace

Scheduler::~Scheduler() {
  for (job_line& line : mivohead) free_telstr(line.tel);
  for (auto& [list, head] : telhead) {
    while (head != nullptr) {
      telstr* next = head->next;
      free_telstr(head);
      head = next;
    }
  }
}

std::string id_list(const char* text) {
  std::string out;
  const char* p = text;
  const char* end = text + strlen(text);
  while (p < end) {
    const char* comma = static_cast<const char*>(memchr(p, ',', end - p));
    const char* piece_end = comma != nullptr ? comma : end;
    // A piece is one integer with blanks around it; anything else in a
    // piece (junk, an empty piece) drops the piece.
    const char* q = p;
    const std::optional<int32_t> v = read_int_saturated(p, piece_end, &q);
    while (q < piece_end && (*q == ' ' || *q == '\t')) ++q;
    if (v && q == piece_end) {
      if (!out.empty()) out += ',';
      out += std::to_string(*v);
    }
    p = comma != nullptr ? comma + 1 : end;
  }
  return out.empty() ? "0" : out;
}

int calloc_tel2(Worker& w, const std::string& number, int list, int recvid, int line_id,
                int provider, int count) {
  return add_number(w, number, list, recvid, 0, provider, line_id, true, count);
}

int calloc_tel(Worker& w, const DbResult& rows, int* fixed_line, int count) {
  Scheduler& s = w.scheduler;
  while (MYSQL_ROW row = db_fetch_row(rows)) {
    // The whole column: a NUL byte inside must not cut a number short.
    const unsigned long* lengths = mysql_fetch_lengths(rows.get());
    const std::string_view tel(col(row, 1), lengths != nullptr ? lengths[1] : strlen(col(row, 1)));
    if (tel.empty()) continue;
    if (fixed_line != nullptr) *fixed_line = col_int(row, 4);
    const int provider = col_int(row, 0);
    const int recvid = col_int(row, 2);
    const int level = col_int(row, 3);
    // A card id marks an SMS recharge; 0 is none.
    const char* card_id =
        fixed_line != nullptr && mysql_num_fields(rows.get()) > 5 ? col(row, 5) : "";
    const bool recharge = card_id[0] != '\0' && strcmp(card_id, "0") != 0;
    // A provider without a `prov` row puts nothing in front.
    auto pre = s.prefixes.find(provider);
    static const prov_prefix kNone;
    const prov_prefix& pp = pre != s.prefixes.end() ? pre->second : kNone;
    for_each_number(s.sendid, tel, [&](std::string piece) {
      if ((!pp.local.empty() && starts_with(piece, pp.local)) || piece[0] == '+') {
        printf("localtel:%d,%s\n", provider, piece.c_str());
      } else {
        piece = pp.inter + piece;
        printf("intertel:%s\n", piece.c_str());
      }
      if (add_number(w, piece, provider, recvid, level, provider, 0, false, count) == 0 &&
          recharge) {
        w.sms_recharges.recharge_sms_start(w, card_id);
      }
    });
  }
  return 0;
}

int checkcron(Worker& w) {
  Scheduler& s = w.scheduler;
  const int32_t now = w.clock.now();
  const char* me = w.cluster.name_sql().c_str();
  DbResult job;
  // A job taken over from a dead instance goes first: it was running.
  bool resumed = false;
  if (!s.resume.empty()) {
    const int32_t id = s.resume.front();
    s.resume.pop_front();
    job = w.db.db_query_store_result(
        "select %s from message where id=%d and `over`=1 and instance='%s'", kJobColumns, id, me);
    if (db_num_rows(job) == 0) return 0;  // ended meanwhile
    resumed = true;
  } else {
    w.db.db_query("update message set `over`=2 where stoptime>0 and `over`=0 and stoptime<%lu",
                  static_cast<unsigned long>(static_cast<uint32_t>(now)));
    job = w.db.db_query_store_result(
        "select %s from message where stoptime>0 and `over`=0 and crontime<%lu order by "
        "stoptime limit 1",
        kJobColumns, static_cast<unsigned long>(static_cast<uint32_t>(now)));
    if (db_num_rows(job) == 0) {
      job = w.db.db_query_store_result(
          "select %s from message where `over`=0 and crontime>0 order BY crontime LIMIT 1",
          kJobColumns);
    }
  }
  MYSQL_ROW row = db_fetch_row(job);
  if (row == nullptr) return 3600;
  DLOG(kModule, "SMS type:%s", col(row, kType));
  const int32_t crontime = col_int(row, kCrontime);
  if (!resumed && crontime > now) return crontime - now;

  WriteToLog("<do cron>id:%s userid:%s receiverid:%s receiverid1:%s receiverid2:%s message:%s",
             col(row, kId), col(row, kUserid), col(row, kReceiverid), col(row, kReceiverid1),
             col(row, kReceiverid2), col(row, kMsg));
  const unsigned long* lengths = mysql_fetch_lengths(job.get());
  const size_t textlen = lengths != nullptr ? lengths[kMsg] : strlen(col(row, kMsg));
  s.sendid = col_int(row, kId);
  s.userid = col_int(row, kUserid);
  s.sms_count = col_int(row, kTotal);
  // The job's time as it was, for a job that no line may take after all.
  const std::string old_time =
      row[kTime] != nullptr ? "'" + w.db.esc(row[kTime]) + "'" : std::string("NULL");
  s.numbers = 0;
  const std::string type = col(row, kType);

  // A text that the job buffer or the MSG datagram cannot hold whole is
  // never sent cut.
  if (textlen >= kJobTextBytes || textlen + kMsgOverhead > kDatagramBytes) {
    WriteToLog("message %d: text of %zu bytes too long, not sent", s.sendid, textlen);
    // Refused by the database, the job would be chosen again at once.
    if (w.db.db_query("update message set `over`=2 where id=%d", s.sendid) != 0) return 60;
    return 0;
  }
  s.sendsmsg.assign(row[kMsg] != nullptr ? row[kMsg] : "", textlen);
  s.msglen = static_cast<int>(textlen);

  // The lines this instance holds (or that no instance recorded yet). A job
  // that finds none stays as it is, unclaimed and without rows.
  DbResult lines = w.db.db_query_store_result(
      "SELECT name,provider,host,port,id,password FROM mivo where alive=1 and "
      "gsm_status='LOGIN' and instance in ('%s','') ORDER BY id ",
      me);
  const size_t nlines = db_num_rows(lines);
  if (nlines == 0) {
    printf("not find mivo\n");
    WriteToLog("not find mivo");
    // A resumed job keeps its rows; it goes on when lines are back.
    if (resumed) s.resume.push_back(s.sendid);
    return 60;
  }

  // The claim: only the instance whose update marks the job as running
  // sends it (and records itself as its holder).
  if (!resumed) {
    // Run again after a lost reply (on the next host), the claim finds its
    // own committed change: that counts as taken, not as lost.
    if (w.db.db_query("update message set `over`=1,time=NOW(),instance='%s' where id=%d and "
                      "(`over`=0 or (`over`=1 and instance='%s'))",
                      me, s.sendid, me) != 0) {
      return 60;  // unmarked, it stays queued
    }
    if (w.db.affected_rows() != 1) return 0;  // another instance runs it
  }
  const bool per_line_job = type == "6" || type == "7";
  s.resuming = resumed;
  if (resumed) {
    WriteToLog("message %d: resumed with its open destinations", s.sendid);
    load_existing(w, per_line_job);
  }

  // Destinations.
  release_all(w);
  load_prefixes(w);
  int fixed_line = 0;
  if (type == "6" || type == "7") {
    // numbers per line, below
  } else if (type == "4") {
    DbResult r = w.db.db_query_store_result(
        "select prov.id,message.tel,0,0,mivoid,card_id from message,prov where "
        "prov.id=message.prov and message.id=%d",
        s.sendid);
    calloc_tel(w, r, &fixed_line, s.sms_count);
  } else if (type == "5") {
    // An automatic reply goes to the numbers in `tel` through the line that
    // received the SMS, with that line's provider.
    DbResult r = w.db.db_query_store_result(
        "select mivo.provider,message.tel,0,0,message.mivoid,0 from message,mivo where "
        "mivo.id=message.mivoid and message.id=%d",
        s.sendid);
    calloc_tel(w, r, &fixed_line, s.sms_count);
  } else if (type == "3") {
    DbResult r = w.db.db_query_store_result(
        "select prov.id,message.tel,0,0 from message,prov where prov.prov=message.prov and "
        "message.id=%d",
        s.sendid);
    calloc_tel(w, r, nullptr, s.sms_count);
  } else if (type == "0") {
    const std::string a = id_list(col(row, kReceiverid)), b = id_list(col(row, kReceiverid1)),
                      c = id_list(col(row, kReceiverid2));
    DbResult r = w.db.db_query_store_result(
        "(SELECT provider,tel,id,0 as level FROM receiver where id in (%s)) union (SELECT "
        "provider1,tel1,id,1 FROM receiver where id in (%s) ) union (SELECT provider2,tel2,id,2 "
        "FROM receiver where id in (%s) ) ORDER BY tel",
        a.c_str(), b.c_str(), c.c_str());
    calloc_tel(w, r, nullptr, s.sms_count);
  } else if (type == "1") {
    const std::string a = id_list(col(row, kGroupid)), b = id_list(col(row, kGroupid1)),
                      c = id_list(col(row, kGroupid2));
    DbResult r = w.db.db_query_store_result(
        "(SELECT provider,tel,receiver.id,0 as level FROM receiver inner join recvgroup on "
        "(receiver.id=recvgroup.recvid ) where groupsid in (%s)) union ( SELECT "
        "provider1,tel1,receiver.id,1 FROM receiver inner join recvgroup on "
        "(receiver.id=recvgroup.recvid ) where groupsid in (%s)) union ( SELECT "
        "provider2,tel2,receiver.id,2 FROM receiver inner join recvgroup on "
        "(receiver.id=recvgroup.recvid ) where groupsid in (%s)) order by tel",
        a.c_str(), b.c_str(), c.c_str());
    calloc_tel(w, r, nullptr, s.sms_count);
  } else {
    DbResult r = w.db.db_query_store_result(
        "(SELECT provider,tel,id,0 as level FROM receiver where 1) union (SELECT "
        "provider1,tel1,id,1 FROM receiver where 1) union (SELECT provider2,tel2,id,2 FROM "
        "receiver where 1) ORDER BY tel");
    calloc_tel(w, r, nullptr, s.sms_count);
  }

  // Lines.
  s.prefixes.clear();
  job = nullptr;
  const bool per_line = per_line_job;
  if (per_line) {
    release_all(w);
    s.numbers = 0;
  }
  s.mivohead.assign(nlines < kJobLinesMax ? nlines : kJobLinesMax, job_line{});
  if (nlines > kJobLinesMax) WriteToLog("%zu lines, only %zu take the job", nlines, kJobLinesMax);
  int pos = 0;
  while (MYSQL_ROW l = db_fetch_row(lines)) {
    if (static_cast<size_t>(pos) >= s.mivohead.size()) break;
    job_line& line = s.mivohead[pos];
    const int provider = col_int(l, 1);
    line.line_id = col_int(l, 4);
    line.sock = -1;
    if (per_line) {
      static const std::string kNoNumbers;
      const std::string& number = !w.auto_send     ? kNoNumbers
                                  : type == "7" ? w.auto_send->auto_send_num
                                                : w.auto_send->all_send_num;
      s.telhead[pos];  // the line's own list, even when it stays empty
      for_each_number(s.sendid, number, [&](const std::string& piece) {
        calloc_tel2(w, piece, pos, 0, line.line_id, provider, s.sms_count);
      });
      line.list = pos;
    } else {
      line.list = provider;
    }
    auto list = s.telhead.find(line.list);
    const bool has_numbers = list != s.telhead.end() && list->second != nullptr;
    if (has_numbers && (fixed_line == 0 || fixed_line == line.line_id)) {
      copy_name(line.name, col(l, 0));
      copy_name(line.password, col(l, 5));
      line.addr.sin_family = AF_INET;
      const int port = col_int(l, 3);
      in_addr a{};
      if (inet_pton(AF_INET, col(l, 2), &a) != 1 || a.s_addr == 0 || port <= 0 || port > 65535) {
        printf("转化地址失败\n");
      } else {
        line.addr.sin_addr = a;
        line.addr.sin_port = htons(static_cast<uint16_t>(port));
        line.send_id =
            static_cast<int>(static_cast<uint32_t>(pos) * 65536u + static_cast<uint32_t>(s.sendid));
        line.sock = w.phpsock;
        send_msg(w, line);
      }
    }
    ++pos;
  }
  s.telstrcount = static_cast<int>(s.telhead.size());
  lines = nullptr;

  // Lines are online, but none that may carry these numbers (another
  // provider's, or all but this provider's still offline after a registry
  // reload): the job waits, as one that finds no line at all does.
  bool any_line = false;
  for (const job_line& line : s.mivohead) any_line = any_line || line.sock != -1;
  if (!any_line && s.numbers > 0) {
    WriteToLog("message %d: no online line may send it; it waits", s.sendid);
    if (resumed) {
      s.resume.push_back(s.sendid);
    } else {
      w.db.db_query("delete from sends where messageid=%d", s.sendid);
      w.db.db_query("update message set `over`=0,instance='',time=%s where id=%d and "
                    "instance='%s'",
                    old_time.c_str(), s.sendid, me);
    }
    s.resuming = false;
    s.existing.clear();
    release_all(w);
    return 60;
  }

  // Running and closing.
  s.resuming = false;
  s.existing.clear();
  do_select(w);
  if (w.draining) {
    // Stopped in the middle: the job stays running, and the next start
    // resumes it with its open numbers.
    WriteToLog("message %d: left running for the next start", s.sendid);
    return 0;
  }
  close_job(w, type == "7");
  printf("over\n");
  return 0;
}

bool mivo_route(Worker& w, int id, const Datagram& d) {
  Scheduler& s = w.scheduler;
  const char* text = d.text;
  for (size_t i = 0; i < s.mivohead.size(); ++i) {
    job_line& line = s.mivohead[i];
    if (line.sock == -1 || line.send_id != id) continue;
    // Only the line answers for itself: a reply from another address is
    // dropped (and taken by nothing else).
    if (!reply_from_line(w, d, line.addr, "send dialogue")) return true;
    const char* sep = strpbrk(text, " :");
    if (sep == nullptr) return false;
    const std::string keyword(text, static_cast<size_t>(sep - text));
    const std::string args(sep + 1);
    line.args = args.c_str();
    printf("mivo:%zu,prov:%d\n", i, line.list);
    printf("recv:%s\n", line.args);
    mivo_handleEvent(w, line, keyword.c_str());
    line.args = "";
    line.last_time = w.clock.now();
    return true;
  }
  return false;
}

}  // namespace zovezeri
