#include "inbound/recent_store.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/worker.h"

namespace zovezeri {
namespace {

constexpr uint64_t kFnvOffset = 14695981039346656037ull;
constexpr uint64_t kFnvPrime = 1099511628211ull;

uint64_t fnv1a(uint64_t h, std::string_view bytes) {
  for (unsigned char c : bytes) {
    h ^= c;
    h *= kFnvPrime;
  }
  return h;
}

// The rows read back into `ring`, oldest first (they come newest first), so
// the newest ends where the ring's position stands. What this worker saw of
// the kind and is not among them (a row another instance's node has not yet
// shown this connection) stays the newest: stored again, a number both read
// and seen would push a stored one out of the ring.
void refill(RecentRing& ring, const std::vector<RecentRing::Entry>& newest_first) {
  const RecentRing seen = ring;
  RecentRing fresh;
  for (auto it = newest_first.rbegin(); it != newest_first.rend(); ++it)
    fresh.store(it->no, it->content, it->any_content);
  std::vector<RecentRing::Entry> not_read;
  for (int k = 1; k <= 5; ++k) {
    const RecentRing::Entry& e = seen.entries[(seen.recent_pos + k) % 5];
    if (e.used && !fresh.contains(e.no, e.content)) not_read.push_back(e);
  }
  for (const RecentRing::Entry& e : not_read) fresh.store(e.no, e.content, e.any_content);
  ring = fresh;
}

}  // namespace

uint64_t receive_content(std::string_view sender, std::string_view text) {
  // The sender, a zero byte (no sender holds one: it is cut at a ';' or
  // the datagram's end of text), then the text.
  const char zero = '\0';
  return fnv1a(fnv1a(fnv1a(kFnvOffset, sender), std::string_view(&zero, 1)), text);
}

uint64_t ussn_content(std::string_view text) { return fnv1a(kFnvOffset, text); }

void recent_ring_load(Worker& w, ka_line& line) {
  if (line.recent.loaded) return;
  // The five newest of each kind, each in its own table's order: a row's id
  // gives the order within its table, and only there (two tables' rows of
  // one second cannot be put in order, and the kinds keep separate rings).
  DbResult r = w.db.db_query_store_result(
      "(select 0,report_no,report_hash,id from receive where mivoid=%d and report_no is not "
      "null order by id desc limit 5) union all (select 1,report_no,report_hash,id from USSD "
      "where report_line=%d order by id desc limit 5)",
      line.id, line.id);
  if (!r) return;
  struct Read {
    RecentRing::Entry entry;
    int64_t id;
  };
  std::vector<Read> read[2];
  while (MYSQL_ROW row = db_fetch_row(r)) {
    RecentRing::Entry e;
    e.no = col_int(row, 1);
    // A row written before the content was kept matches its number alone.
    e.any_content = row[2] == nullptr;
    e.content = row[2] != nullptr ? strtoull(row[2], nullptr, 10) : 0;
    e.used = true;
    read[col_int(row, 0) == 0 ? 0 : 1].push_back({e, strtoll(col(row, 3), nullptr, 10)});
  }
  // Newest first (a union's parts come in no promised order).
  std::vector<RecentRing::Entry> rows[2];
  for (int k = 0; k < 2; ++k) {
    std::sort(read[k].begin(), read[k].end(), [](const Read& a, const Read& b) { return a.id > b.id; });
    for (const Read& x : read[k]) rows[k].push_back(x.entry);
  }
  refill(line.recent.receive, rows[0]);
  refill(line.recent.ussn, rows[1]);
  line.recent.loaded = true;
}

}  // namespace zovezeri
