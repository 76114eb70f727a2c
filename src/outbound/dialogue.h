// The per-line send dialogue of a scheduler job. Every job line is a small
// state machine driven by its gateway's replies (routed here by the
// dispatcher) and by TIMEOUT events from the dialogue's own wait loop:
//
//   "MSG"/"PASSWORD" --SEND--> "SEND" --OK--> "SEND" (next number) or "OK"
//   "SEND" --ERROR--> "ERRORSEND" (number handed on) --> "SEND" or "OK"
//   any sending state --silence--> "RMSG" (rest, 20 TIMEOUTs) --> "MSG"
//
// Lines of one provider share one number list, so they send in parallel;
// a number that fails on a line never goes back to it. The job ends when
// no line is in "MSG", "PASSWORD", "SEND" or "ERRORSEND".
#pragma once

#include <optional>

#include "outbound/scheduler.h"

namespace zovezeri {

// The arguments of a line's reply (the text after its keyword):
// "<send id> <sends id> <SMS number>" for OK, "<send id> <sends id>:<error>"
// for ERROR (the error number after the first colon that follows the sends
// id). Read without passing the text's end.
struct DialogueArgs {
  bool named = false;  // a send id and a sends id were read
  int sends_id = 0;
  int sms_no = -1;               // the number after the sends id; -1 when none
  std::optional<int> error_no;   // after the first colon behind the sends id
  const char* after_send_id = "";  // the text after the send id, for the trace
};
DialogueArgs parse_dialogue_args(const char* args);

// The nested wait loop: dispatches every datagram and runs the periodic
// passes until every line is finished; then "DONE" to every taking-part
// line and release_all. 0, or -1 when waiting on the socket failed.
int do_select(Worker& w);

// Runs the handler of the line's table entry for `keyword`, if any.
void mivo_handleEvent(Worker& w, job_line& line, const char* keyword);

// Handlers of the keyword tables.
void dosend(Worker& w, job_line& line);
void dopass(Worker& w, job_line& line);
void dooksend(Worker& w, job_line& line);
void dosenderror(Worker& w, job_line& line);
void dosendtimeout(Worker& w, job_line& line);
void dosendwait(Worker& w, job_line& line);
void dotimeout(Worker& w, job_line& line);
void dormsg(Worker& w, job_line& line);

// Sends the datagram of the line's state ("MSG", "PASSWORD" or "SEND").
void dolastsend(Worker& w, job_line& line);
// Sets the line's state and its keyword table.
void set_state(job_line& line, const char* state);

// Takes the line's next number after testing (and charging) its allowance:
// 0 when it got one, -1 otherwise.
int telpop(Worker& w, job_line& line, int charge);
// Puts the line's number back at the head of its list.
void telpush(Worker& w, job_line& line);
// 1 when the line may send, 0 when an allowance is used up.
int check_sms_remain_count(Worker& w, job_line& line);
void free_telstr(telstr* t);
// Releases the job lines and every number still listed.
void release_all(Worker& w);
// "DONE" to every taking-part line.
void send_done(Worker& w);

// Whether a line counts as finished for the end of the job.
bool line_finished(const job_line& line);

}  // namespace zovezeri
