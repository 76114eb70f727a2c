// Ids that nobody can guess: send ids and exchange numbers drawn from the
// operating system's random source, never from a generator seeded with the
// clock (whose seed a stranger can read off the start time).
#pragma once

#include <cstdint>

namespace zovezeri {

// A random id in [1, 2^31 - 1] from getrandom.
int32_t random_id();

}  // namespace zovezeri
