#include "ussd/balance.h"

namespace zovezeri {

// The recharge plans that carry the patterns are loaded by the recharge
// subsystem; until it exists no plan takes any text.
int check_return_msg(Worker&, std::string_view, int, int, int, const char*, int, int) { return -1; }

}  // namespace zovezeri
