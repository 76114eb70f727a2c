#include "ussd/card_recharge.h"

namespace zovezeri {

// Card recharge fills these: until then no recharge is started and no
// recharge reply is judged (the caller records it as it came).
int do_recharge(Worker&, int, int32_t, int32_t, int32_t, const char*, const char*, const char*,
                const char*, const char*, int) {
  return -1;
}
int recharge_reply_check(Worker&, ussd_job&, ka_line*, recharge_plan*, const char*, int) {
  return -1;
}

}  // namespace zovezeri
