// One pass of the USSD plan schedule over a balance plan that serves 1,000
// and then 10,000 logged-in lines: the plan query, the line query and one
// paced USSD job per line (no replies). Prints the cost per line at both
// sizes, their ratio (at most 1.5: the pacing count stays linear), and the
// pass against the bare statements it issues, run by a plain client loop.
//
//   eval "$(scripts/mariadb-local start /tmp/zdb)"; build/normal/bench_plan_pass [rounds]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/worker.h"
#include "support/bench_util.h"
#include "support/test_db.h"
#include "support/udp_peer.h"
#include "ussd/plan_schedule.h"

using namespace zovezeri;
using namespace zovezeri::testing;

namespace {

struct Figures {
  double pass_per_line;  // seconds
  double bare_per_line;
  size_t jobs;
};


Figures measure(int lines, int rounds) {
  TestDb db("bench_plan");
  UdpPeer sink;  // the lines' address; nothing is sent during a pass
  std::string sql = "insert into mivo (id,name,password,provider,alive,gsm_status,host,port) values ";
  for (int i = 1; i <= lines; ++i) {
    if (i > 1) sql += ",";
    sql += "(" + std::to_string(i) + ",'L" + std::to_string(i) + "','p',1,1,'LOGIN','127.0.0.1'," +
           std::to_string(sink.port()) + ")";
  }
  db.exec(sql);
  db.exec("insert into auto_ussd (id,prov_id,type,auto_ussd,crontime,recharge_con_type) values "
          "(1,1,0,'*100#',0,0)");
  db.exec("insert into `system` (id,this_day) values (1,0)");

  Config cfg;
  cfg.dbname = db.name();
  cfg.user = TestDb::user();
  cfg.password = TestDb::password();
  RealClock clock;
  Worker w(cfg, clock);
  std::vector<double> pass, bare;
  size_t jobs = 0;
  {
    QuietOutput quiet;
    w.db.db_init();
    int own_port = 0;
    w.phpsock = loopback_udp_socket(&own_port);
    for (int r = 0; r < rounds; ++r) {
      w.ussd_jobs = UssdJobs();
      w.plan_schedule.auto_check_time = 0;
      w.plan_schedule.served.clear();  // a pass as if the plan's time had not run here
      const int32_t now = clock.now();
      auto t = SteadyClock::now();
      auto_ussd_check(w, now);
      pass.push_back(seconds_since(t));
      jobs = w.ussd_jobs.auto_ussd_head.size();

      // The ceiling: the pass's statements from a plain loop over the rows.
      t = SteadyClock::now();
      DbResult plans = w.db.db_query_store_result(
          "select id,crontime,prov_id,auto_ussd,type,auto_sms_num,auto_sms_msg,group_id,"
          "auto_disconnect_after_bal,auto_ussd_step2_start_r,auto_ussd_step2,recharge_con_type,"
          "next_time,fixed_next_time,remain_limit,fixed_time from auto_ussd ");
      while (db_fetch_row(plans) != nullptr) {
        w.db.db_query("update auto_ussd set last_time=now(), next_time='%u' where id=%d",
                      static_cast<unsigned>(now), 1);
        DbResult rows = w.db.db_query_store_result(
            "SELECT id,name,host,port,password,remain_time FROM mivo where provider='%d' and "
            "alive=1 and gsm_status!='LOGOUT'",
            1);
        size_t n = 0;
        while (MYSQL_ROW row = db_fetch_row(rows)) n += row[1][0];
        if (n == 0) abort();
      }
      bare.push_back(seconds_since(t));
    }
    close(w.phpsock);
  }
  std::sort(pass.begin(), pass.end());
  std::sort(bare.begin(), bare.end());
  return {pass[pass.size() / 2] / lines, bare[bare.size() / 2] / lines, jobs};
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 7;
  const Figures small = measure(1000, rounds);
  const Figures large = measure(10000, rounds);
  printf("plan pass, 1,000 lines: %.2f us/line (%zu jobs), bare statements %.2f us/line, ratio %.2f\n",
         small.pass_per_line * 1e6, small.jobs, small.bare_per_line * 1e6,
         small.pass_per_line / small.bare_per_line);
  printf("plan pass, 10,000 lines: %.2f us/line (%zu jobs), bare statements %.2f us/line, ratio %.2f\n",
         large.pass_per_line * 1e6, large.jobs, large.bare_per_line * 1e6,
         large.pass_per_line / large.bare_per_line);
  printf("cost per line 10,000 / 1,000: ratio %.2f (at most 1.5)\n",
         large.pass_per_line / small.pass_per_line);
  return 0;
}
