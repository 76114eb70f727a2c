#include "outbound/relays.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "base/net.h"
#include "core/worker.h"
#include "store/log.h"

namespace zovezeri {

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
  if (count_ >= kMaxRelays) {
    WriteToLog("START %d refused: %zu relays are registered already", job_id, count_);
    return -1;
  }
  auto* r = new phplist;
  r->last_time = w.clock.now();
  r->client = from;
  r->target.sin_family = AF_INET;
  r->target.sin_addr = target;
  r->target.sin_port = htons(port);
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
  r->last_time = w.clock.now();
  printf("get phplist\n");
  if (from.sin_addr.s_addr == r->client.sin_addr.s_addr) {
    printf("send,%u\n", r->target.sin_addr.s_addr);
    send_datagram(w.phpsock, r->target, sizeof r->target, data, len);
  } else {
    printf("send1.=,%u,%u\n", from.sin_addr.s_addr, r->client.sin_addr.s_addr);
    send_datagram(w.phpsock, r->client, sizeof r->client, data, len);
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
