// The balance pattern reader: a plan's pattern ("%" alone, a text before the
// number, or "%" and a text after it) against any text, and the "%f" number
// reader behind it. The plan's limit is below every balance, so a match only
// stores the balance (the database is away) and asks for calls out.
#include <cfloat>
#include <cmath>
#include <string>
#include <string_view>

#include "fuzz/fuzz_target.h"
#include "fuzz/fuzz_world.h"
#include "store/log.h"
#include "ussd/balance.h"
#include "ussd/recharge_plans.h"

FUZZ_TARGET(balance) {
  using namespace zovezeri;
  static fuzzing::FuzzWorld* world = [] {
    set_logfile("/dev/null");
    return new fuzzing::FuzzWorld();
  }();
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (!std::isfinite(get_bal(in))) __builtin_trap();

  // "<pattern>\x01<text>"
  const size_t cut = in.find('\x01');
  if (cut == std::string_view::npos) return 0;
  recharge_plan plan;
  plan.limit = -FLT_MAX;
  check_bal_and_recharge(world->worker, plan, in.substr(0, cut), in.substr(cut + 1), 1, "L1", 1, 0);
  world->worker.background.clear();
  return 0;
}
