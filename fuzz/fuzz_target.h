// One fuzz target per parser that a datagram or a database text reaches.
//
//   FUZZ_TARGET(keepalive) { ... use data, size ...; return 0; }
//
// defines `fuzz_keepalive(data, size)`. In the libFuzzer build (clang,
// ZOVEZERI_FUZZ_ENTRY defined) it is also the file's LLVMFuzzerTestOneInput;
// the ordinary test `fuzz_regression_test` links every target and replays
// the seed corpora and every input that ever crashed.
#pragma once

#include <cstddef>
#include <cstdint>

#ifdef ZOVEZERI_FUZZ_ENTRY
#define FUZZ_ENTRY(name)                                                    \
  extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { \
    return fuzz_##name(data, size);                                         \
  }
#else
#define FUZZ_ENTRY(name)
#endif

#define FUZZ_TARGET(name)                              \
  int fuzz_##name(const uint8_t* data, size_t size);   \
  FUZZ_ENTRY(name)                                     \
  int fuzz_##name(const uint8_t* data, size_t size)
