#include "outbound/relays.h"

#include <arpa/inet.h>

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

// Whether `addr` is the worker's own socket: its port on a local address.
bool is_own_socket(const Worker& w, const sockaddr_in& addr) {
  return zovezeri::is_own_socket(w.phpsock, w.cfg.phpport, addr);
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
  phplist* r = find(job_id);
  if (r == nullptr) return -1;
  // The gateway is its address and port; the web interface its address
  // (its host may answer from another port). The gateway first: a gateway
  // on the web interface's host is still the gateway.
  const sockaddr_in* to = nullptr;
  if (same_address(from, r->target)) {
    to = &r->client;
  } else if (from.sin_addr.s_addr == r->client.sin_addr.s_addr) {
    to = &r->target;
  } else {
    // A stranger's datagram neither reaches an end nor ends the relay.
    ++w.stats.replies_refused;
    if (w.reply_refusals.should_log(from.sin_addr.s_addr, w.clock.now()))
      WriteToLog("web relay %d: datagram from %s refused (neither its web interface nor its "
                 "gateway)",
                 job_id, dotted_port(from).c_str());
    return 0;
  }
  const bool done = len >= 4 && memcmp(data, "DONE", 4) == 0;
  // At most kRelayDatagramsPerSecond a second: a send dialogue needs a few,
  // a ring of relays (servers relaying to each other) would need them all.
  const int32_t now = w.clock.now();
  if (now != r->window_start) {
    r->window_start = now;
    r->window_count = 0;
  }
  if (r->window_count >= kRelayDatagramsPerSecond) {
    ++w.stats.relay_dropped;
    if (!r->drop_logged) {
      r->drop_logged = true;
      WriteToLog("web relay %d: more than %u datagrams a second, the rest dropped (a ring of "
                 "relays?)",
                 job_id, kRelayDatagramsPerSecond);
    }
    if (done) del_phplist(r);
    return 0;
  }
  ++r->window_count;
  // Never back to where it came from (a relay whose two ends are one
  // address and port), and such a relay is not kept alive by its traffic.
  if (!same_address(*to, from)) {
    send_datagram(w.phpsock, *to, sizeof *to, data, len);
    if (!same_address(r->client, r->target)) r->last_time = now;
  }
  if (done) del_phplist(r);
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
