#include "support/udp_peer.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>

namespace zovezeri::testing {
namespace {

// A port of that socket type, bound on `addr` and released.
int free_port(int type, in_addr_t addr) {
  int fd = socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(addr);
  // Port 0 makes the kernel choose a free port, which getsockname reads back.
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

}  // namespace

int bound_port(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

int loopback_udp_socket(int* port, const char* ip) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  if (inet_pton(AF_INET, ip, &a.sin_addr) != 1 || (ntohl(a.sin_addr.s_addr) >> 24) != 127) {
    throw std::runtime_error("not a loopback address");
  }
  // sin_port stays 0, so the port is chosen by the kernel.
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind");
  *port = bound_port(fd);
  return fd;
}

UdpPeer::UdpPeer() : UdpPeer("127.0.0.1") {}

UdpPeer::UdpPeer(const char* loopback_ip) {
  fd_ = loopback_udp_socket(&port_, loopback_ip);
  // Asks for a 4 MiB receive buffer, so bursts of datagrams queue up while the test is not
  // reading.
  int big = 4 << 20;
  setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
}

UdpPeer::~UdpPeer() { close(fd_); }

void UdpPeer::send(int port, std::string_view bytes) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

std::optional<std::string> UdpPeer::recv(int timeout_ms) {
  pollfd p{fd_, POLLIN, 0};
  // A timeout of 0 checks without waiting, as drain and SmsGateway::pump use it.
  if (poll(&p, 1, timeout_ms) <= 0) return std::nullopt;
  char buf[65536];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n < 0) return std::nullopt;
  return std::string(buf, n);
}

void UdpPeer::drain() {
  while (recv(0)) {
  }
}

int free_tcp_port() { return free_port(SOCK_STREAM, INADDR_LOOPBACK); }

std::vector<std::string> split_words(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> out;
  // Extraction with >> splits on any run of whitespace, so blanks at the start or end give no
  // empty words.
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

int free_udp_port() { return free_port(SOCK_DGRAM, INADDR_ANY); }

}  // namespace zovezeri::testing
