// SMS recharge: a card's code sent by the line itself as an SMS to the
// provider's recharge number. The SMS is an ordinary `message` row; the send
// paths' result decides the card's fate (sent: used, failed: free), and a
// recharge without a result 120 s after its start gives its card back. A
// recharge SMS that the scheduler closed (or that was deleted) without ever
// handing it to a line gives its card back too.
//
// Lifetime: owned by the worker (`Worker::sms_recharges`); the records live
// in memory only (a restart frees every reserved card).
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>

namespace zovezeri {

struct Worker;

// One queued recharge SMS, keyed by its card.
struct recharge_sms {
  int32_t started_at = 0;  // when the scheduler handed the SMS to a line; 0 before
  int32_t card_id = 0;
  int32_t line_id = 0;
  int32_t reset_remain = 0;
  int32_t message_id = 0;  // its `message` row
  int32_t checked_at = 0;  // queued, then when its row was last looked at
};

inline constexpr int32_t kRechargeSmsSeconds = 120;
// A recharge SMS not yet handed to a line has its `message` row looked at
// this often: closed or gone, it will never be sent.
inline constexpr int32_t kRechargeSmsQueueCheckSeconds = 120;
// More pending recharges than this are refused with a log line (the card
// stays reserved until the next start-up).
inline constexpr size_t kMaxRechargeSms = 10000;

class SmsRecharges {
 public:
  // auto_recharge_sms_head: the front is the head (newest first).
  std::list<recharge_sms> auto_recharge_sms_head;

  // Queues the recharge SMS (`text` to `number` through the line) and
  // remembers its card. 0 when queued; -1 and nothing queued for an empty
  // text or number, line 0, a full list or a refused insert (the caller
  // frees the card).
  int add_recharge_sms(Worker& w, const char* text, const char* number, int32_t line_id,
                       int32_t provider, int32_t card_id, const char* card, int reset_remain);
  // Whether a recharge SMS of this line waits for its result.
  bool pending_for_line(int32_t line_id) const;
  // The scheduler handed a message with this card id to a line.
  void recharge_sms_start(Worker& w, const char* card_id);
  // A send path finished message `message_id`: `sent` 1 when the line
  // reported it sent, 0 when it failed. Messages that are no recharge SMS
  // are ignored.
  void sms_recharge_return_check(Worker& w, int message_id, int sent);
  // Recharges without a result for 120 s give their card back (their row,
  // when still queued, is closed so it is never sent); so do recharges whose
  // row was closed or deleted before it was handed to a line.
  void auto_recharge_sms_timeout_check(Worker& w, int32_t now);
  // Removes the first record of this card; nothing when there is none.
  void del_recharge_sms(int32_t card_id);

 private:
  // The message last asked about by the send paths and whether it is a
  // recharge SMS: its card does not change while its job runs, so each
  // message is read once, not once per number.
  struct MessageCard {
    int message_id = 0;
    bool known = false;
    int32_t card_id = 0;  // 0: no recharge SMS
    int32_t line_id = 0;
    int32_t provider = 0;
  };
  MessageCard last_message_;
};

}  // namespace zovezeri
