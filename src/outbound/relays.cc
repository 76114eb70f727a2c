#include "outbound/relays.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>

#include "base/net.h"
#include "core/worker.h"
#include "store/log.h"

namespace zovezeri {

namespace {

bool same_address(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

// Whether `addr` is an address of this machine: loopback (127.0.0.0/8),
// "this host" (0.0.0.0/8), or an address of one of its interfaces.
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

// Whether `addr` is the worker's own socket: its port on a local address.
bool is_own_socket(const Worker& w, const sockaddr_in& addr) {
  // The port the socket is bound to (the configured one, or the one the
  // kernel gave when it was 0).
  uint16_t port = htons(static_cast<uint16_t>(w.cfg.phpport));
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  if (w.phpsock >= 0 &&
      getsockname(w.phpsock, reinterpret_cast<sockaddr*>(&bound), &len) == 0) {
    port = bound.sin_port;
  }
  return addr.sin_port == port && is_local_address(addr.sin_addr);
}

}  // namespace

Relays::~Relays() {
  while (phphead != nullptr) {
    phplist* next = phphead->next;
    delete phphead;
    phphead = next;
  }
}

phplist* Relays::find(int job_id) const {
  for (phplist* r = phphead; r != nullptr; r = r->next) {
    if (r->job_id == job_id) return r;
  }
  return nullptr;
}

int Relays::start_phplist(Worker& w, const sockaddr_in& from, int job_id, const char* host,
                          uint16_t port) {
  if (find(job_id) != nullptr) return 0;
  in_addr target{};
  if (inet_aton(host, &target) == 0 || target.s_addr == 0) {
    printf("转化地址失败\n");
    return -1;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr = target;
  to.sin_port = htons(port);
  // A relay to (or from) the server's own socket would pass each datagram
  // to itself for ever.
  if (is_own_socket(w, to) || is_own_socket(w, from)) {
    WriteToLog("START %d refused: the relay would lead back to the server itself", job_id);
    return -1;
  }
  if (count_ >= kMaxRelays) {
    WriteToLog("START %d refused: %zu relays are registered already", job_id, count_);
    return -1;
  }
  auto* r = new phplist;
  r->last_time = w.clock.now();
  r->client = from;
  r->target = to;
  r->job_id = job_id;
  printf("start.=,%u,%u\n", r->target.sin_addr.s_addr, r->client.sin_addr.s_addr);
  r->next = phphead;
  phphead = r;
  ++count_;
  return 0;
}

int Relays::do_phplist(Worker& w, const sockaddr_in& from, int job_id, const char* data,
                       size_t len) {
  printf("do_phplist\n");
  phplist* r = find(job_id);
  if (r == nullptr) return -1;
  printf("get phplist\n");
  const sockaddr_in* to = &r->client;
  if (from.sin_addr.s_addr == r->client.sin_addr.s_addr) {
    printf("send,%u\n", r->target.sin_addr.s_addr);
    to = &r->target;
  } else {
    printf("send1.=,%u,%u\n", from.sin_addr.s_addr, r->client.sin_addr.s_addr);
  }
  // Never back to where it came from (a gateway sharing the web
  // interface's host would get its own datagrams echoed), and a relay
  // whose two ends are one address is not kept alive by its traffic.
  if (!same_address(*to, from)) {
    send_datagram(w.phpsock, *to, sizeof *to, data, len);
    if (!same_address(r->client, r->target)) r->last_time = w.clock.now();
  }
  if (len >= 4 && memcmp(data, "DONE", 4) == 0) del_phplist(r);
  return 0;
}

phplist* Relays::del_phplist(phplist* relay) {
  phplist* prev = nullptr;
  for (phplist* r = phphead; r != nullptr && r != relay; r = r->next) prev = r;
  if (prev != nullptr) {
    prev->next = relay->next;
  } else {
    phphead = relay->next;
  }
  phplist* next = relay->next;
  printf("free phplist messageid:%d\n", relay->job_id);
  delete relay;
  --count_;
  return next;
}

void Relays::phplist_timeout(int32_t now) {
  for (phplist* r = phphead; r != nullptr;) {
    r = now - r->last_time > kRelayIdleSeconds ? del_phplist(r) : r->next;
  }
}

}  // namespace zovezeri
