#include "base/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace zovezeri {

int32_t random_id() {
  for (;;) {
    uint32_t v = 0;
    const ssize_t n = getrandom(&v, sizeof v, 0);
    if (n == static_cast<ssize_t>(sizeof v)) {
      v &= 0x7fffffffu;
      if (v != 0) return static_cast<int32_t>(v);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Without the random source no id would be safe to hand out.
    perror("getrandom");
    abort();
  }
}

}  // namespace zovezeri
