// The one UDP socket of the worker.
#pragma once

#include <netinet/in.h>
#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace zovezeri {

// The receive buffer asked for the socket (the kernel caps it).
inline constexpr int kReceiveBufferBytes = 4 << 20;

// Creates the IPv4 datagram socket bound to all local addresses on `port`.
// Returns the descriptor, or -1 after printing the system error for
// "socket error:" or "bind error:".
int bind_phpsock(int port);

// Sends `len` bytes (no terminating zero) to `addr`. Returns what sendto
// returns.
ssize_t send_datagram(int sock, const sockaddr_in& addr, socklen_t addrlen, const char* data,
                      size_t len);
inline ssize_t send_datagram(int sock, const sockaddr_in& addr, socklen_t addrlen,
                             const std::string& text) {
  return send_datagram(sock, addr, addrlen, text.data(), text.size());
}

// Datagrams sent by this process (every successful send_datagram).
uint64_t datagrams_sent_total();

// Whether a datagram waits in `sock`; if so, `stamp` is when the oldest one
// arrived (the kernel's wall-clock stamp; zero when it carries none). Reads
// nothing: the datagram stays first in the queue.
bool oldest_waiting(int sock, timeval* stamp);

// Dotted text of an IPv4 address.
std::string dotted(const sockaddr_in& addr);
// The same with the port: "127.0.0.1:44444".
std::string dotted_port(const sockaddr_in& addr);

// Whether `addr` is an address of this machine: loopback (127.0.0.0/8),
// "this host" (0.0.0.0/8), or an address of one of its interfaces.
bool is_local_address(in_addr addr);
// Whether `addr` is the server's own socket `sock` (bound to `port`, or to
// the port the kernel gave when that was 0): its port on a local address.
bool is_own_socket(int sock, int port, const sockaddr_in& addr);

}  // namespace zovezeri
