#include "events/id_cursor.h"

#include <algorithm>

namespace zovezeri {

std::vector<int64_t> IdCursor::take(const std::vector<int64_t>& ids) {
  std::vector<int64_t> fresh;
  for (const int64_t id : ids) {
    if (id <= low_ || seen_.contains(id)) continue;
    seen_.insert(id);
    fresh.push_back(id);
    high_ = std::max(high_, id);
  }
  std::sort(fresh.begin(), fresh.end());
  return fresh;
}

bool IdCursor::hole_due(int32_t now) const {
  for (const auto& [first, hole] : holes_)
    if (now - hole.since >= margin_) return true;
  return false;
}

bool IdCursor::advance(int32_t now) {
  // The holes as they stand now, each keeping the time of the older hole it
  // was part of (a hole that partly filled has waited as long).
  std::map<int64_t, Hole> holes;
  int64_t expect = low_ + 1;
  for (const int64_t id : seen_) {
    if (id > expect) {
      int32_t since = now;
      // Any old hole that overlaps this one: it has been empty since then.
      auto it = holes_.upper_bound(expect);
      if (it != holes_.begin()) --it;
      for (; it != holes_.end() && it->first < id; ++it)
        if (it->second.last >= expect) since = std::min(since, it->second.since);
      holes[expect] = Hole{id - 1, since};
    }
    expect = id + 1;
  }
  holes_ = std::move(holes);

  const int64_t before = low_;
  while (!seen_.empty()) {
    const int64_t next = *seen_.begin();
    if (next != low_ + 1) {
      auto hole = holes_.find(low_ + 1);
      if (hole == holes_.end() || now - hole->second.since < margin_) break;
      holes_.erase(hole);  // empty for the whole margin: given up
    }
    low_ = next;
    seen_.erase(seen_.begin());
  }
  return low_ != before;
}

}  // namespace zovezeri
