// A worker for the fuzz targets: no database (every statement fails, as when
// the database is down), no socket (every reply's send fails), a fake clock,
// and two lines in the registry so that authenticated paths are reached.
#pragma once

#include <cstring>
#include <memory>
#include <string>

#include "base/datagram.h"
#include "core/worker.h"
#include "support/fake_clock.h"

namespace zovezeri::fuzzing {

class FuzzWorld {
 public:
  FuzzWorld() : worker(cfg, clock) {
    for (int id : {1, 2}) {
      ka_line* l = worker.registry.add_at_head(id);
      l->name = "L" + std::to_string(id);
      l->password = "p" + std::to_string(id);
      l->provider = 1;
    }
    worker.registry.reindex();
  }

  // The datagram as the dispatcher gets it: at most 3500 bytes, a zero
  // after them, the length as received.
  Datagram datagram(const uint8_t* data, size_t size) {
    const size_t n = size < kDatagramBytes ? size : kDatagramBytes;
    memset(buf_, 0, sizeof buf_);
    memcpy(buf_, data, n);
    Datagram d;
    d.text = buf_;
    d.len = n;
    return d;
  }

  Config cfg;
  testing::FakeClock clock;
  Worker worker;

 private:
  char buf_[kDatagramBytes + 1];
};

}  // namespace zovezeri::fuzzing
