// The worker's counters, read by the metrics page. Plain numbers that only
// grow; each is bumped by the code that does the counted thing.
#pragma once

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace zovezeri {

struct Stats {
  // Datagrams dispatched, by the keyword of the table row that took them
  // (nullptr: no keyword, a reply in a dialogue). The keywords are the
  // table's own texts, so the list never grows past the table.
  std::vector<std::pair<const char*, uint64_t>> datagrams;
  uint64_t web_refused = 0;     // web commands refused from strangers
  uint64_t replies_refused = 0;  // dialogue replies not from their line's address
  uint64_t relay_dropped = 0;    // relayed datagrams past a relay's rate
  uint64_t line_moves = 0;       // lines that registered from a new address
  uint64_t sms_stored = 0;      // received SMS stored as a `receive` row
  uint64_t sms_not_stored = 0;  // received SMS whose row could not be written
  // Reports answered and not stored again because they repeat one of the
  // line's recent reports (the same number and content), by kind.
  enum RepeatKind { kRepeatReceive = 0, kRepeatUssn = 1 };
  uint64_t repeats_dropped[2] = {0, 0};
  uint64_t background_resends = 0;  // background commands sent again
  // Destinations in flight at instances that fell silent, taken over (each
  // may have been sent by the dead instance already).
  uint64_t takeovers = 0;
  // Open destinations of running jobs resumed after such a take-over (only
  // those in flight there count as taken over above).
  uint64_t resumed_destinations = 0;
  // 1 when the worker before this one found this instance taken over (it
  // had been silent too long) and ended.
  uint64_t taken_over = 0;
  // Send time-outs put off because replies that arrived in time were still
  // waiting to be read (the worker had stalled).
  uint64_t timeouts_deferred = 0;
  // Destinations that were in flight when an earlier worker of this instance
  // stopped, sent again by its resumed job (each may have gone twice).
  uint64_t resent_after_restart = 0;
  // Claims of prepared jobs' destinations by the send engine: those that
  // took the row, and those that found it taken by another instance.
  uint64_t claims_won = 0;
  uint64_t claims_lost = 0;
  // Send results whose write failed and was tried again later.
  uint64_t results_rewritten = 0;

  // Send results, by path: 0 the send engine (prepared jobs), 1 the
  // scheduler's dialogue. "failed" counts the gateway's error reports,
  // "resent" the dialogue datagrams sent again for want of an answer.
  enum SendPath { kEngine = 0, kDialogue = 1 };
  uint64_t sms_sent[2] = {0, 0};
  uint64_t sms_failed[2] = {0, 0};
  uint64_t send_resent[2] = {0, 0};

  uint64_t ussd_sent = 0;       // USSD jobs handed to their line
  uint64_t ussd_answered = 0;   // replies matched to a job
  uint64_t ussd_timed_out = 0;  // jobs that got no reply in time

  void count_datagram(const char* keyword) {
    for (auto& [k, n] : datagrams) {
      if (k == keyword || (k != nullptr && keyword != nullptr && strcmp(k, keyword) == 0)) {
        ++n;
        return;
      }
    }
    datagrams.emplace_back(keyword, 1);
  }
};

}  // namespace zovezeri
