#include "base/net.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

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
  // Every datagram carries its arrival time: a time-out is judged by when a
  // reply came, not by when a stalled worker got round to reading it.
  int on = 1;
  setsockopt(sock, SOL_SOCKET, SO_TIMESTAMP, &on, sizeof on);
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

bool oldest_waiting(int sock, timeval* stamp) {
  char byte;
  iovec iov{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timeval))];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  *stamp = timeval{0, 0};
  if (recvmsg(sock, &msg, MSG_PEEK | MSG_DONTWAIT | MSG_TRUNC) < 0) return false;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMP) {
      memcpy(stamp, CMSG_DATA(c), sizeof *stamp);
      return true;
    }
  }
  // A socket bound elsewhere without stamps: stamp what comes next.
  int on = 1;
  setsockopt(sock, SOL_SOCKET, SO_TIMESTAMP, &on, sizeof on);
  return true;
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
