// A cursor over the auto-increment ids of one table that never skips a row,
// even when rows commit out of id order.
//
// Ids are drawn when a row is inserted but become visible when its
// transaction commits: with two server instances (or a Galera cluster) id 11
// can be visible before id 10. Reading "id > the highest id seen" would then
// skip 10 for good. The cursor instead keeps
//   - `low_water`: every id up to it has been taken, or was a hole that
//     stayed empty for `margin` seconds;
//   - `seen`: the ids above `low_water` already taken;
//   - the holes between them, each with the time it was first seen.
// Each poll reads the rows above the highest id seen and, while holes are
// open, looks back at the ids between `low_water` and that highest id for
// rows that committed late (ids only, through the primary key; once a
// second, and always just before a hole would close). A hole
// closes when its row appears, or when it has been empty for `margin`
// seconds (a rolled-back insert, an id the auto-increment skipped, another
// node's step on a cluster): the low-water mark then moves over it.
//
// Only `low_water` is kept in the database. After a restart the rows above
// it are read again; the consumer recognises those it took before (by
// their event id), so a restart resends nothing already delivered and
// skips nothing.
//
// Lifetime: a plain value owned by its stream; not shared between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <vector>

namespace zovezeri {

class IdCursor {
 public:
  explicit IdCursor(int64_t low_water = 0, int32_t margin = 60)
      : low_(low_water), high_(low_water), margin_(margin) {}

  int64_t low_water() const { return low_; }
  // The highest id taken (low_water when none above it).
  int64_t high() const { return high_; }
  // Whether rows may still come below high(): the look-back is needed.
  bool has_holes() const { return high_ > low_; }

  // Offers ids read from the table (any order, repeats allowed); returns
  // those not taken before, in increasing order, and marks them taken.
  std::vector<int64_t> take(const std::vector<int64_t>& ids);
  // Moves the low-water mark over taken ids and over holes older than the
  // margin at time `now`; true when it moved.
  bool advance(int32_t now);

  // Whether `id` was taken (or lies at or below the low-water mark).
  bool taken(int64_t id) const { return id <= low_ || seen_.contains(id); }
  // Whether a hole would close at `now` (its margin has passed): the last
  // look for late rows is due.
  bool hole_due(int32_t now) const;

  size_t seen_count() const { return seen_.size(); }
  size_t hole_count() const { return holes_.size(); }

 private:
  int64_t low_;
  int64_t high_;
  int32_t margin_;
  struct Hole {
    int64_t last;  // the hole's last id
    int32_t since;  // when it was first seen empty
  };
  std::set<int64_t> seen_;         // taken ids above low_
  std::map<int64_t, Hole> holes_;  // by the hole's first id
};

}  // namespace zovezeri
