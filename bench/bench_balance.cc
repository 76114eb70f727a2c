// The balance evaluation of one text: a pushed USSD text that the last of
// 1,000 balance plans of the line's provider takes (every other plan is
// offered it first and tries its pattern), against the same text taken by
// the last of 10 plans, and against the one statement the evaluation
// issues (the balance update) run by a plain client loop. Prints the cost of
// each and the ratios. Each plan offered the text writes its traces (to
// /dev/null here, as in a daemon), which is most of the walk's cost.
//
//   eval "$(scripts/mariadb-local start /tmp/zdb)"; build/normal/bench_balance [rounds]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/worker.h"
#include "support/bench_util.h"
#include "support/test_db.h"
#include "ussd/balance.h"
#include "ussd/recharge_plans.h"

using namespace zovezeri;
using namespace zovezeri::testing;

namespace {

constexpr int kTexts = 2000;  // evaluations per round

struct Figures {
  double eval;  // seconds per text
  double bare;
};

Figures measure(int plans, int rounds) {
  TestDb db("bench_balance");
  db.exec("insert into mivo (id,name,password,provider) values (1,'L1','p',1)");
  std::string sql = "insert into auto_ussd (id,prov_id,bal_ussd_r,bal_limit) values ";
  for (int i = 1; i <= plans; ++i) {
    if (i > 1) sql += ",";
    sql += "(" + std::to_string(i) + ",1,'Balance of P" + std::to_string(i) + ":|P" +
           std::to_string(i) + " left %EUR','5')";
  }
  db.exec(sql);

  Config cfg;
  cfg.dbname = db.name();
  cfg.user = TestDb::user();
  cfg.password = TestDb::password();
  RealClock clock;
  Worker w(cfg, clock);
  std::vector<double> eval, bare;
  {
    QuietOutput quiet;
    w.db.db_init();
    auto_recharge_init(w);
    // Loaded newest first: plan 1 is the last of the list.
    const std::string text = "Balance of P1: 20.50 EUR, valid until 2030";
    for (int r = 0; r < rounds; ++r) {
      auto t = SteadyClock::now();
      for (int i = 0; i < kTexts; ++i) {
        if (check_return_msg(w, text, 0, 1, 1, "L1", 0, 0) != 0) abort();
      }
      eval.push_back(seconds_since(t) / kTexts);
      t = SteadyClock::now();
      for (int i = 0; i < kTexts; ++i) {
        w.db.db_query("update mivo set bal='%f', bal_time=now() where id=%d", 20.5, 1);
      }
      bare.push_back(seconds_since(t) / kTexts);
    }
  }
  std::sort(eval.begin(), eval.end());
  std::sort(bare.begin(), bare.end());
  return {eval[eval.size() / 2], bare[bare.size() / 2]};
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 5;
  const Figures small = measure(10, rounds);
  const Figures large = measure(1000, rounds);
  printf("balance text, last of 10 plans: %.2f us, bare update %.2f us, ratio %.2f\n",
         small.eval * 1e6, small.bare * 1e6, small.eval / small.bare);
  printf("balance text, last of 1,000 plans: %.2f us, bare update %.2f us, ratio %.2f\n",
         large.eval * 1e6, large.bare * 1e6, large.eval / large.bare);
  printf("last of 1,000 / last of 10: ratio %.2f\n", large.eval / small.eval);
  return 0;
}
