// One datagram as the dispatcher hands it to a handler.
#pragma once

#include <netinet/in.h>

#include <cstddef>

namespace zovezeri {

inline constexpr size_t kDatagramBytes = 3500;

struct Datagram {
  // The received bytes followed by a terminating zero; a handler that reads
  // it as a C text stops at the first zero byte, one that needs every byte
  // (message texts) uses `len`.
  const char* text = nullptr;
  size_t len = 0;
  sockaddr_in from{};
  socklen_t fromlen = 0;
};

}  // namespace zovezeri
