#include "ussd/sms_recharge.h"

namespace zovezeri {

// The recharge records and their card bookkeeping arrive with SMS recharge;
// until then no message is a recharge SMS, so every call has nothing to do.
void SmsRecharges::recharge_sms_start(Worker&, const char*) {}
void SmsRecharges::sms_recharge_return_check(Worker&, int, int) {}
void SmsRecharges::auto_recharge_sms_timeout_check(Worker&, int32_t) {}

}  // namespace zovezeri
