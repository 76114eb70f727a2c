// SMS recharge: recharges sent to the provider as an SMS, confirmed by the
// send paths' results and timed out after 120 s.
//
// Lifetime: owned by the worker (`Worker::sms_recharges`).
#pragma once

#include <cstdint>

namespace zovezeri {

struct Worker;

class SmsRecharges {
 public:
  // The scheduler handed a message with this card id to a line.
  void recharge_sms_start(Worker& w, const char* card_id);
  // A send path finished message `message_id`: `sent` 1 when the line
  // reported it sent, 0 when it failed. Messages that are no recharge SMS
  // are ignored.
  void sms_recharge_return_check(Worker& w, int message_id, int sent);
  // Recharges without a result for 120 s give their card back.
  void auto_recharge_sms_timeout_check(Worker& w, int32_t now);
};

}  // namespace zovezeri
