#include "inbound/recent_store.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "core/worker.h"

namespace zovezeri {

void recent_ring_load(Worker& w, ka_line& line) {
  if (line.recent.loaded) return;
  // The five newest of each kind; of those, the five newest of all, by the
  // time they were stored (a row's id breaks ties within its table).
  DbResult r = w.db.db_query_store_result(
      "(select report_no,unix_timestamp(`time`),id from receive where mivoid=%d and report_no is "
      "not null order by id desc limit 5) union all (select report_no,unix_timestamp(INSERTTIME),"
      "id from USSD where report_line=%d order by id desc limit 5)",
      line.id, line.id);
  if (!r) return;
  struct Stored {
    int32_t no;
    int64_t time;
    int64_t id;
  };
  std::vector<Stored> rows;
  while (MYSQL_ROW row = db_fetch_row(r)) {
    rows.push_back({col_int(row, 0), std::stoll(std::string("0") + col(row, 1)),
                    std::stoll(std::string("0") + col(row, 2))});
  }
  std::stable_sort(rows.begin(), rows.end(), [](const Stored& a, const Stored& b) {
    return a.time != b.time ? a.time > b.time : a.id > b.id;
  });
  if (rows.size() > 5) rows.resize(5);
  // Oldest first, so the newest ends where the ring's position stands;
  // what this worker already saw of the line and is not stored (a
  // RECORD-family report) stays the newest. A number both stored and seen
  // is kept once: stored again, it would push a stored number out of the
  // ring (the one whose insert this worker took for failed).
  RecentRing seen = line.recent;
  RecentRing ring;
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) ring.store(it->no);
  std::vector<int32_t> not_stored;
  for (int k = 1; k <= 5; ++k) {
    const int i = (seen.recent_pos + k) % 5;
    if (seen.used[i] && !ring.contains(seen.recent_nums[i]))
      not_stored.push_back(seen.recent_nums[i]);
  }
  for (int32_t n : not_stored) ring.store(n);
  ring.loaded = true;
  line.recent = ring;
}

}  // namespace zovezeri
