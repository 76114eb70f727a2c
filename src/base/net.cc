#include "base/net.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

namespace zovezeri {

int bind_phpsock(int port) {
  int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) {
    perror("socket error:");
    return -1;
  }
  // A fleet's datagrams come in bursts (keepalives, reports, send-dialogue
  // replies of hundreds of lines): a large receive buffer holds a burst
  // instead of dropping it while the worker waits on the database. The
  // kernel caps it at net.core.rmem_max.
  int bytes = kReceiveBufferBytes;
  setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
    perror("bind error:");
    close(sock);
    return -1;
  }
  return sock;
}

namespace {
uint64_t g_datagrams_sent = 0;  // one thread per process: a plain count
}

uint64_t datagrams_sent_total() { return g_datagrams_sent; }

ssize_t send_datagram(int sock, const sockaddr_in& addr, socklen_t addrlen, const char* data,
                      size_t len) {
  if (addrlen == 0) return -1;  // a line that never sent a keepalive has no address
  const ssize_t n = sendto(sock, data, len, 0, reinterpret_cast<const sockaddr*>(&addr), addrlen);
  if (n >= 0) ++g_datagrams_sent;
  return n;
}

std::string dotted(const sockaddr_in& addr) {
  char buf[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &addr.sin_addr, buf, sizeof buf);
  return buf;
}

std::string dotted_port(const sockaddr_in& addr) {
  return dotted(addr) + ":" + std::to_string(ntohs(addr.sin_port));
}

bool is_local_address(in_addr addr) {
  const uint32_t host = ntohl(addr.s_addr);
  if ((host >> 24) == 127 || (host >> 24) == 0) return true;
  ifaddrs* all = nullptr;
  if (getifaddrs(&all) != 0) return false;
  bool local = false;
  for (const ifaddrs* i = all; i != nullptr && !local; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    local = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr == addr.s_addr;
  }
  freeifaddrs(all);
  return local;
}

bool is_own_socket(int sock, int port, const sockaddr_in& addr) {
  uint16_t own = htons(static_cast<uint16_t>(port));
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  if (sock >= 0 && getsockname(sock, reinterpret_cast<sockaddr*>(&bound), &len) == 0) {
    own = bound.sin_port;
  }
  return addr.sin_port == own && is_local_address(addr.sin_addr);
}

}  // namespace zovezeri
