// USSD jobs: every USSD string the server dials on a gateway line, from its
// creation until its reply arrives, it times out or its send fails. Jobs for
// one line go out 10 s apart; a sent job waits 30 s for its reply.
//
// Lifetime: a job is made by auto_ussd_calloc and released by
// auto_ussd_free (reply processing, send failure) or by the time-out pass;
// the list is memory only and a restart forgets it. Pointers to a job stay
// valid until it is released.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <list>
#include <unordered_map>

namespace zovezeri {

struct Worker;

// Job types, stored in `USSD.type` (11 is not used).
enum UssdJobType : int {
  J_EXIT = 0,
  J_BAL = 1,
  J_RECHARGE_CARD = 2,
  J_RECHARGE_VIA_LINE = 3,
  J_USSD2 = 4,
  J_USSD22 = 5,
  J_BAL_AFTER_RECHARGE = 6,
  J_BAL_STEP2 = 7,
  J_GET_NUM = 8,
  J_RECHARGE_CARD_STEP2 = 9,
  J_RECHARGE_VIA_LINE_STEP2 = 10,
  J_BAL_STEP3 = 12,
  J_BAL_STEP4 = 13,
};

struct ussd_job {
  int32_t auto_id = 0;
  char cmd[320] = "";
  char datagram[320] = "";
  int32_t datagram_len = 0;
  char line_name[64] = "";
  int32_t line_id = 0;
  int32_t target_line_id = 0;
  int32_t provider = 0;
  int32_t target_provider = 0;
  int32_t group_id = 0;
  int32_t card_id = 0;  // the card this job holds reserved; 0 once it holds none
  int32_t job_type = 0;
  char card[64] = "";
  sockaddr_in peer{};
  int sock = -1;
  int32_t send_id = 0;
  int32_t sent_at = 0;
  int32_t due_at = 0;
  char ok_match1[64] = "";
  char ok_match2[64] = "";
  int32_t exit_after = 0;
  int32_t reset_remain = 0;
};

// The arguments of auto_ussd_calloc, named; texts may be null (empty).
struct UssdJobSpec {
  const char* cmd = nullptr;
  const char* line_name = nullptr;
  const char* password = nullptr;
  int32_t line_id = 0;
  int32_t provider = 0;
  const char* host = nullptr;  // dotted quad
  int port = 0;
  int32_t job_type = 0;
  const char* card = nullptr;
  int32_t card_id = 0;
  const char* ok_match1 = nullptr;
  const char* ok_match2 = nullptr;
  int32_t group_id = 0;
  int32_t exit_after = 0;
  int delay = 0;  // seconds; a minimum, the per-line pacing may wait longer
  int32_t reset_remain = 0;
  int32_t auto_id = 0;
};

// More jobs than this are refused with a log line.
inline constexpr size_t kMaxUssdJobs = 200000;
// Pacing between the jobs of one line, and the wait for a reply.
inline constexpr int32_t kUssdPaceSeconds = 10;
inline constexpr int32_t kUssdReplySeconds = 30;

// auto_ussd_head: the front of the list is the head (newest first). The
// per-line counts sit beside it only to make the pacing count cheap.
class UssdJobs {
 public:
  std::list<ussd_job> auto_ussd_head;

  // Jobs in the list for this line.
  int jobs_of_line(int32_t line_id) const;
  ussd_job* find_by_send_id(int32_t send_id);

  // Internal bookkeeping, for the functions below.
  std::list<ussd_job>::iterator push_front(const ussd_job& job);
  void erase(std::list<ussd_job>::iterator it);

 private:
  std::unordered_map<int32_t, int> per_line_;
};

// Creates and schedules a job; null when `cmd` is empty, the host is the
// all-zero address or the list is full.
ussd_job* auto_ussd_calloc(Worker& w, const UssdJobSpec& spec);
// Unlinks the job (when it is in the list) and releases it; null is a no-op.
void auto_ussd_free(Worker& w, ussd_job* job);
// One `USSD` row: a reply (`is_reply` non-zero, USSD_RETURN) or a failure
// (ERROR_MSG).
int ussd_save(Worker& w, int is_reply, int job_type, const char* cmd, const char* text,
              const char* line_name, const char* card, int recharge_ok);
// The job lets go of its reserved card: back to free (`used` 0) or used up
// (1). It holds no card afterwards; nothing for a job that holds none.
void ussd_job_release_card(Worker& w, ussd_job& job, int used);
// Whether a job still holds a card reserved for this line (a card recharge
// in flight, its first or second step).
bool ussd_card_job_of_line(const Worker& w, int32_t line_id);
// Sends the jobs whose wait ran out.
void ussd_delay_check(Worker& w, int32_t now);
// Drops the jobs that waited more than 30 s for their reply; a card they
// held is free again.
void ussd_timeout_check(Worker& w, int32_t now);

}  // namespace zovezeri
