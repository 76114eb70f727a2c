/*
 * Reports how a worker that does not serve yet stands, over Unix datagram sockets. service_notify
 * and its two wrappers send one datagram to $NOTIFY_SOCKET and quietly do nothing on any failure.
 * StatusSocket binds the abstract name of a UDP port, and serve answers each request with a text
 * until its time is up. ask_status is the other side: it sends one request from a kernel-picked
 * address and waits for one reply. Both sides build the address through status_address, so the
 * port number is all they share.
 */
#include "core/readiness.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace zovezeri {
namespace {

// An abstract socket's address: a zero byte, then the name (no file).
socklen_t status_address(int port, sockaddr_un* a) {
  *a = sockaddr_un{};
  a->sun_family = AF_UNIX;
  // For port 5060 the name is the 20 bytes "zovezeri-status-5060", and the returned length counts
  // the family field, the leading zero and those 20 bytes with no terminator, because an abstract
  // name is matched on exactly that many bytes.
  const std::string name = "zovezeri-status-" + std::to_string(port);
  memcpy(a->sun_path + 1, name.data(), name.size());
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
}

}  // namespace

void service_notify(const std::string& state) {
  const char* path = getenv("NOTIFY_SOCKET");
  // Only an absolute path or an '@' name is used; any other value is ignored.
  if (path == nullptr || (path[0] != '/' && path[0] != '@')) return;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const size_t len = strnlen(path, sizeof a.sun_path);
  // A path that fills sun_path is dropped. The length given to sendto counts the path's bytes
  // without a terminator.
  if (len >= sizeof a.sun_path) return;
  memcpy(a.sun_path, path, len);
  if (a.sun_path[0] == '@') a.sun_path[0] = '\0';  // an abstract socket
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&a),
         static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len));
  ::close(fd);
}

void service_status(const std::string& text) { service_notify("STATUS=" + text); }

void service_ready(const std::string& text) { service_notify("READY=1\nSTATUS=" + text); }

bool StatusSocket::open(int port) {
  close();
  fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd_ < 0) return false;
  sockaddr_un a;
  const socklen_t len = status_address(port, &a);
  if (bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0) {
    close();
    return false;
  }
  return true;
}

void StatusSocket::serve(int ms, const std::string& text) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    const long left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          until - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) return;
    if (fd_ < 0) {
      // Without a socket the call still takes its whole time, so the caller's wait keeps its
      // length.
      usleep(static_cast<useconds_t>(left) * 1000);
      return;
    }
    pollfd p{fd_, POLLIN, 0};
    // A time-out or a failed poll goes back to work out the time left, which ends the loop once
    // none remains.
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[64];
    sockaddr_un from{};
    socklen_t from_len = sizeof from;
    // The socket is non-blocking, so this drains every queued request and stops once recvfrom
    // fails with nothing left. from_len is reset after each request because recvfrom shrinks it to
    // the sender's address.
    while (recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len) >= 0) {
      // A sender bound to no name has an address no longer than the family field, so no reply can
      // reach it.
      if (from_len > offsetof(sockaddr_un, sun_path)) {
        sendto(fd_, text.data(), text.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&from),
               from_len);
      }
      from_len = sizeof from;
    }
  }
}

void StatusSocket::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::optional<std::string> ask_status(int port, int ms) {
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  // An address of its own (an abstract name the kernel picks), so the
  // answer can come back.
  sockaddr_un self{};
  self.sun_family = AF_UNIX;
  sockaddr_un a;
  const socklen_t len = status_address(port, &a);
  std::optional<std::string> answer;
  if (bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof(sa_family_t)) == 0 &&
      sendto(fd, "status", 6, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&a), len) == 6) {
    pollfd p{fd, POLLIN, 0};
    char buf[2048];
    // Only one reply is read, cut at 2048 bytes; a time-out or a failure leaves the result empty.
    if (poll(&p, 1, ms) == 1) {
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n > 0) answer.emplace(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return answer;
}

}  // namespace zovezeri
