/*
 * Manages the pending USSD jobs of the gateway lines. It builds each job's datagram, paces and
 * sends it, times out its reply and releases any card the job reserved. auto_ussd_calloc puts a
 * job at the list head and hands it to ussd_delay_send, which either sends it at once or sets
 * due_at. ussd_delay_check later sends the due jobs, and ussd_timeout_check drops those sent more
 * than kUssdReplySeconds ago. UssdJobs keeps a count per line beside the list, so each insertion
 * and removal must go through its push_front and erase for the pacing to stay right.
 */
#include "ussd/ussd_jobs.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/net.h"
#include "base/random.h"
#include "core/worker.h"
#include "store/log.h"
#include "ussd/ussd_text.h"

namespace zovezeri {
namespace {
constexpr const char* kModule = "auto_ussd";

const char* or_empty(const char* s) { return s != nullptr ? s : ""; }

// One transmission; a failure is recorded and releases the job (`it` is
// invalid afterwards). 0 sent, -1 failed.
int ussd_send(Worker& w, std::list<ussd_job>::iterator it) {
  ussd_job& job = *it;
  DLOG(kModule, "$$$$$$$\n%s ussd send:%s\n$$$$$$", job.line_name, job.datagram);
  // A host that was no address stands as 255.255.255.255: it is never sent
  // to (the all-ones address would be a broadcast), the send simply fails.
  const bool sendable = job.peer.sin_addr.s_addr != INADDR_NONE;
  // On failure the card is freed and the error row written before the erase, because both still
  // read the job.
  if (sendable && send_datagram(job.sock, job.peer, sizeof job.peer, job.datagram,
                                static_cast<size_t>(job.datagram_len)) >= 0) {
    ++w.stats.ussd_sent;
    return 0;
  }
  ussd_job_release_card(w, job, 0);
  printf("sendto error\n");
  ussd_save(w, 0, job.job_type, job.cmd, "sendto error", job.line_name, job.card, 0);
  // Erasing invalidates it, so looping callers take their next iterator beforehand.
  w.ussd_jobs.erase(it);
  return -1;
}

// Schedules a job just put at the head: at once for d == -1, else after d
// seconds, or later when the line's other jobs ask for it. -1 when an
// immediate send failed (the job is released).
int ussd_delay_send(Worker& w, std::list<ussd_job>::iterator it, int d) {
  const int32_t now = w.clock.now();
  // The count includes the job just pushed, so one is subtracted.
  const int n = w.ussd_jobs.jobs_of_line(it->line_id) - 1;  // the others
  if (d == -1) {
    DLOG(kModule, "send now");
    // due_at 0 means the job is not waiting, and sent_at starts its reply time-out.
    it->due_at = 0;
    it->sent_at = now;
    return ussd_send(w, it);
  }
  int64_t s = d;
  // The wait is the larger of d and 10 s per other job of the line. Example: two other jobs and d
  // = 5 give 20 s, while none give 5 s. The due time is clamped to INT32_MAX.
  if (int64_t{n} * kUssdPaceSeconds > s) s = int64_t{n} * kUssdPaceSeconds;
  DLOG(kModule, "wait %d seconds", static_cast<int>(s));
  int64_t due = int64_t{now} + s;
  it->due_at = due > INT32_MAX ? INT32_MAX : static_cast<int32_t>(due);
  return 0;
}

}  // namespace

// ---- the list ----

int UssdJobs::jobs_of_line(int32_t line_id) const {
  auto f = per_line_.find(line_id);
  return f == per_line_.end() ? 0 : f->second;
}

ussd_job* UssdJobs::find_by_send_id(int32_t send_id) {
  for (ussd_job& j : auto_ussd_head) {
    if (j.send_id == send_id) return &j;
  }
  return nullptr;
}

std::list<ussd_job>::iterator UssdJobs::push_front(const ussd_job& job) {
  auto_ussd_head.push_front(job);
  // The count changes together with the list, so jobs_of_line stays equal to the jobs actually
  // listed.
  ++per_line_[job.line_id];
  return auto_ussd_head.begin();
}

void UssdJobs::erase(std::list<ussd_job>::iterator it) {
  auto f = per_line_.find(it->line_id);
  // A line whose count drops to zero leaves the map, so the map holds only lines that have jobs.
  if (f != per_line_.end() && --f->second <= 0) per_line_.erase(f);
  auto_ussd_head.erase(it);
}

// ---- jobs ----

ussd_job* auto_ussd_calloc(Worker& w, const UssdJobSpec& spec) {
  if (spec.cmd == nullptr || spec.cmd[0] == '\0') return nullptr;
  if (w.ussd_jobs.auto_ussd_head.size() >= kMaxUssdJobs) {
    WriteToLog("ussd job list full, %s for %s refused", spec.cmd, or_empty(spec.line_name));
    return nullptr;
  }
  const char* password = or_empty(spec.password);
  DLOG(kModule, "password:%s", password);
  ussd_job job;
  job.line_id = spec.line_id;
  job.provider = spec.provider;
  job.group_id = spec.group_id;
  job.card_id = spec.card_id;
  job.job_type = spec.job_type;
  job.auto_id = spec.auto_id;
  job.exit_after = spec.exit_after;
  job.reset_remain = spec.reset_remain;
  copy_cut(job.line_name, or_empty(spec.line_name));
  copy_cut(job.cmd, spec.cmd);
  copy_cut(job.card, or_empty(spec.card));
  copy_cut(job.ok_match1, or_empty(spec.ok_match1));
  copy_cut(job.ok_match2, or_empty(spec.ok_match2));
  job.send_id = random_id();
  DLOG(kModule, "auto_id:%d,send_id:%d,reset:%d", job.auto_id, job.send_id, job.reset_remain);

  std::string dg;
  if (strcmp(spec.cmd, "USSDEXIT") == 0) {
    job.send_id = random_id();
    dg = "USSDEXIT " + std::to_string(job.send_id) + " " + password;
  } else {
    // The datagram is "USSD <send_id> <password> <cmd>", or "USSDEXIT <send_id> <password>" with
    // no command. The reply carries send_id back, and that is how find_by_send_id locates the job.
    dg = "USSD " + std::to_string(job.send_id) + " " + password + " " + job.cmd;
  }
  copy_cut(job.datagram, dg);
  job.datagram_len = static_cast<int32_t>(strlen(job.datagram));

  in_addr addr{};
  if (inet_aton(or_empty(spec.host), &addr) == 0) addr.s_addr = INADDR_NONE;
  if (addr.s_addr == 0) {
    printf("inet_addr error:%m\n");
    return nullptr;
  }
  job.peer.sin_family = AF_INET;
  job.peer.sin_port = htons(static_cast<uint16_t>(spec.port));
  job.peer.sin_addr = addr;
  job.sock = w.phpsock;

  auto it = w.ussd_jobs.push_front(job);
  ussd_job* made = &*it;
  // The second step of a recharge via line always goes out at once, ignoring both the spec's delay
  // and the pacing.
  const int d = spec.job_type == J_RECHARGE_VIA_LINE_STEP2 ? -1 : spec.delay;
  // A job whose immediate send failed is already released: never hand it out.
  return ussd_delay_send(w, it, d) == 0 ? made : nullptr;
}

void auto_ussd_free(Worker& w, ussd_job* job) {
  if (job == nullptr) return;
  auto& l = w.ussd_jobs.auto_ussd_head;
  for (auto it = l.begin(); it != l.end(); ++it) {
    // The job is found by its address; a pointer that is not in the list is ignored.
    if (&*it == job) {
      w.ussd_jobs.erase(it);
      return;
    }
  }
}

int ussd_save(Worker& w, int is_reply, int job_type, const char* cmd, const char* text,
              const char* line_name, const char* card, int recharge_ok) {
  // Built whole; each text is cut to its column at a character boundary.
  std::string sql = "insert into USSD set TERMID='";
  sql += w.db.esc(utf8_prefix(or_empty(line_name), 64));
  sql += "', USSD_MSG='";
  sql += w.db.esc(utf8_prefix(or_empty(cmd), 65535));
  // is_reply picks the column: USSD_RETURN for a reply, ERROR_MSG otherwise.
  sql += is_reply != 0 ? "', USSD_RETURN='" : "', ERROR_MSG='";
  sql += w.db.esc(utf8_prefix(or_empty(text), 65535));
  sql += "', type='" + std::to_string(job_type) + "', INSERTTIME=now(), card='";
  sql += w.db.esc(utf8_prefix(or_empty(card), 255));
  sql += "', recharge_ok='" + std::to_string(recharge_ok) + "'";
  // The SQL is passed as the argument of "%s", so a % inside any text is not read as a format
  // directive.
  return w.db.db_query("%s", sql.c_str());
}

void ussd_job_release_card(Worker& w, ussd_job& job, int used) {
  if (job.card_id == 0) return;
  // Freeing with used 0 also clears the card's instance, while marking it used keeps it. Zeroing
  // card_id makes a second call a no-op.
  w.db.db_query("update recharge_card set used='%d'%s where id=%d", used,
                used == 0 ? ",instance=''" : "", job.card_id);
  job.card_id = 0;
}

bool ussd_card_job_of_line(const Worker& w, int32_t line_id) {
  for (const ussd_job& j : w.ussd_jobs.auto_ussd_head) {
    if (j.line_id == line_id && j.card_id != 0) return true;
  }
  return false;
}

void ussd_delay_check(Worker& w, int32_t now) {
  auto& l = w.ussd_jobs.auto_ussd_head;
  for (auto it = l.begin(); it != l.end();) {
    auto next = std::next(it);
    // A job goes out only when due_at is strictly before now, so a job due at 1000 goes out on the
    // first pass with now 1001 or later. A failed send erases the job, which is why next is taken
    // first.
    if (it->due_at != 0 && it->due_at < now) {
      it->due_at = 0;
      it->sent_at = now;
      ussd_send(w, it);
    }
    it = next;
  }
}

void ussd_timeout_check(Worker& w, int32_t now) {
  auto& l = w.ussd_jobs.auto_ussd_head;
  for (auto it = l.begin(); it != l.end();) {
    auto next = std::next(it);
    // Only sent jobs time out, because a job still waiting on due_at has sent_at 0. Example: a job
    // sent at 1000 is dropped once now is 1031 or later, and its card is freed.
    if (it->sent_at != 0 && int64_t{it->sent_at} + kUssdReplySeconds < now) {
      ++w.stats.ussd_timed_out;
      ussd_job_release_card(w, *it, 0);
      w.ussd_jobs.erase(it);
    }
    it = next;
  }
}

int start_ussd_job(Worker& w, int job_type, const char* cmd, const char* line_name,
                   const char* password, int32_t line_id, int32_t provider, const char* host,
                   int port) {
  UssdJobSpec s;
  s.cmd = cmd;
  s.line_name = line_name;
  s.password = password;
  s.line_id = line_id;
  s.provider = provider;
  s.host = host;
  s.port = port;
  s.job_type = job_type;
  // Returns 0 when the job was made and, for an immediate send, actually sent.
  return auto_ussd_calloc(w, s) != nullptr ? 0 : -1;
}

}  // namespace zovezeri
