// A peer on a loopback UDP socket: a gateway line or the web interface as
// the server sees it.
#pragma once

#include <netinet/in.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zovezeri::testing {

class UdpPeer {
 public:
  UdpPeer();
  // Bound to another loopback address (127.0.0.0/8), e.g. "127.0.0.2", so a
  // test can play two hosts.
  explicit UdpPeer(const char* loopback_ip);
  ~UdpPeer();
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;

  // Sends the bytes (no terminating zero) to 127.0.0.1:port.
  void send(int port, std::string_view bytes);
  // The next datagram, or none after `timeout_ms`.
  std::optional<std::string> recv(int timeout_ms = 1000);
  // Discards everything queued.
  void drain();
  int port() const { return port_; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A free loopback UDP port (bound and released).
int free_udp_port();
// A free TCP port on 127.0.0.1 (bound and released), for a metrics page.
int free_tcp_port();
// The blank-separated words of a datagram.
std::vector<std::string> split_words(const std::string& s);
// A UDP socket bound to 127.0.0.1 (or `ip`) on an ephemeral port; its port
// in *port.
int loopback_udp_socket(int* port, const char* ip = "127.0.0.1");
// The local port a socket is bound to.
int bound_port(int fd);

}  // namespace zovezeri::testing
