/*
 * Runs the SMPP server. One thread loops on epoll over the listening socket, an eventfd and every
 * connection, framing PDUs from each connection's input buffer and answering them, while kWorkers
 * threads do the database work. A handler that needs the database posts a Work closure with
 * post(), which counts against the connection's window, or with post_global(). A worker runs the
 * closure on its own MYSQL connection, queues the returned Apply in done_ and writes the eventfd,
 * so that loop_once applies it on the loop thread, where all Conn and account state is touched.
 * Received SMS and receipts come from smpp_delivery rows: pump fetches them per account, send_row
 * turns each into deliver_sm PDUs, and on_deliver_resp and finish_row mark them delivered or
 * schedule a retry.
 */
#include "smpp/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <ctime>

#include "app/sql.h"
#include "app/submit.h"
#include "base/text.h"
#include "smpp/codings.h"
#include "smpp/libsmpp34.h"
#include "smpp/store.h"
#include "store/log.h"

namespace zovezeri::smpp {

// Each line goes to standard error with the "zovezeri-api: smpp: " prefix.
void smpp_log(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  stderr_line("zovezeri-api: smpp: ", fmt, ap);
  va_end(ap);
}

namespace {

// The command_id bit that marks a response.
constexpr uint32_t kRespBit = 0x80000000;
// Room for one packed PDU; a PDU that does not pack into it is logged and not sent.
constexpr int kBufBytes = 8192;
const char kSystemId[] = "zovezeri";

// A big-endian 32-bit read, as every SMPP header field is: bytes 00 00 00 10 give 16.
uint32_t be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// A C_OCTET field as unpacked: up to its first NUL, within its size.
template <size_t N>
std::string field(const uint8_t (&f)[N]) {
  // strnlen keeps a field with no NUL to its N bytes instead of reading past it.
  const char* p = reinterpret_cast<const char*>(f);
  return std::string(p, strnlen(p, N));
}

template <size_t N>
void set_field(uint8_t (&f)[N], std::string_view s) {
  // Cut to N-1 bytes so the NUL always fits: a 20-byte string in a 17-byte field keeps 16 bytes.
  const size_t n = std::min(s.size(), N - 1);
  memcpy(f, s.data(), n);
  f[n] = 0;
}

}  // namespace

struct Server::Conn {
  uint64_t id = 0;
  int fd = -1;
  std::string peer;    // the address, for the log
  std::string in;      // bytes read, not yet a whole PDU
  std::string out;     // bytes to write
  uint32_t bound = 0;  // the bind's command id; 0 while not bound
  app::Caller account;
  bool binding = false;  // a bind is in the workers' hands
  bool closing = false;  // closed once `out` is written; nothing more is read
  // Work posted for this connection and not yet applied; reading pauses at kWindow.
  int outstanding = 0;
  // Clock seconds of the last whole PDU read; timers probes or closes the connection from it.
  int32_t last_heard = 0;
  // When the last enquire_link was sent; another goes only after the client has been heard since.
  int32_t enquired_at = 0;
  // Sequence numbers of PDUs this server starts, from 1 up to 0x7fffffff.
  uint32_t next_seq = 1;
  // deliver_sm sent and not answered: sequence number -> (row, sent at).
  std::map<uint32_t, std::pair<int64_t, int32_t>> delivering;
  bool receives() const { return bound == BIND_RECEIVER || bound == BIND_TRANSCEIVER; }
  // The epoll events currently registered, so that update_interest calls epoll_ctl only on a
  // change.
  uint32_t interest = 0;
  bool transmits() const { return bound == BIND_TRANSMITTER || bound == BIND_TRANSCEIVER; }
};

Server::Server(const Config& cfg, Clock& clock) : cfg_(cfg), clock_(clock) {}

// Workers are joined after stop() so that none still runs a closure referring to the server; the
// sockets are closed last.
Server::~Server() {
  stop();
  for (std::thread& t : workers_) t.join();
  for (auto& [id, c] : conns_) close(c->fd);
  for (int fd : {listen_fd_, epoll_fd_, wake_fd_})
    if (fd >= 0) close(fd);
}

// Binding also creates epoll and the eventfd and starts the workers and the feed, so serve()
// depends on a true return.
bool Server::bind(std::string* why) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listen_fd_ < 0) {
    *why = std::string("socket: ") + strerror(errno);
    return false;
  }
  const int one = 1;
  // SO_REUSEADDR lets a restart listen while old connections still linger in TIME_WAIT.
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(cfg_.smppport));
  if (inet_pton(AF_INET, cfg_.smppbind.c_str(), &a.sin_addr) != 1) {
    *why = "$smppbind is not an IPv4 address: " + cfg_.smppbind;
    return false;
  }
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(listen_fd_, 1024) != 0) {
    *why = "cannot listen on " + cfg_.smppbind + ":" + std::to_string(cfg_.smppport) +
           " (SMPP): " + strerror(errno);
    return false;
  }
  // With port 0 in the settings the kernel picks a free port; getsockname reads which one into
  // port_.
  socklen_t len = sizeof a;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event ev{};
  ev.events = EPOLLIN;
  // Epoll tags are connection ids: 0 and UINT64_MAX are kept for the listener and the eventfd, and
  // connection ids come from ++next_id_.
  ev.data.u64 = 0;  // the listening socket
  epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listen_fd_, &ev);
  ev.data.u64 = UINT64_MAX;  // the workers' answers
  epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev);
  for (int i = 0; i < kWorkers; ++i) workers_.emplace_back([this] { worker_main(); });
  feed_ = std::make_unique<Feed>(cfg_, clock_);
  feed_->start();
  return true;
}

// The feed is stopped first; then stopping_ ends serve(), the notify ends the workers' waits, and
// the eventfd write ends the loop's epoll_wait.
void Server::stop() {
  if (feed_) feed_->stop();
  stopping_ = true;
  cv_.notify_all();
  if (wake_fd_ >= 0) wake();
}

// Adds 1 to the eventfd counter; a read resets it to zero, so many wakes before one read cost a
// single epoll event.
void Server::wake() {
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(wake_fd_, &one, sizeof one);
}

void Server::serve() {
  while (!stopping_) loop_once(200);
}

void Server::loop_once(int timeout_ms) {
  epoll_event events[256];
  const int n = epoll_wait(epoll_fd_, events, 256, timeout_ms);
  for (int i = 0; i < n; ++i) {
    const uint64_t id = events[i].data.u64;
    if (id == 0) {
      accept_all();
      continue;
    }
    if (id == UINT64_MAX) {
      uint64_t v;
      [[maybe_unused]] ssize_t r = read(wake_fd_, &v, sizeof v);
      continue;
    }
    auto it = conns_.find(id);
    if (it == conns_.end()) continue;
    Conn& c = *it->second;
    // Hang-ups and errors go through on_readable, whose recv then sees 0 or an error and closes
    // the connection.
    if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) on_readable(c);
    // Looked up again, because on_readable may have closed and erased the connection, leaving c
    // dangling.
    it = conns_.find(id);
    if (it != conns_.end() && (events[i].events & EPOLLOUT)) on_writable(*it->second);
  }
  // The workers' answers, on this thread.
  std::deque<std::pair<uint64_t, Apply>> done;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The queue is swapped out under the lock, so workers can keep adding to it while these
    // answers are applied.
    done.swap(done_);
  }
  for (auto& [id, apply] : done) {
    // Id 0 marks work from post_global; its Apply is given a local Conn that nothing else sees.
    if (id == 0) {
      Conn none;
      apply(none);
      continue;
    }
    auto it = conns_.find(id);
    // The connection closed while the work ran, so its answer is dropped.
    if (it == conns_.end()) continue;
    Conn& c = *it->second;
    // Decremented before the Apply, so this answer's slot in the window is free when the Apply and
    // on_readable run.
    --c.outstanding;
    apply(c);
    if (conns_.count(id) != 0) {
      on_writable(c);
      // Reading again may be allowed: there may be whole PDUs waiting.
      if (conns_.count(id) != 0) on_readable(c);
    }
  }
  const int32_t now = clock_.now();
  // timers runs once per clock second, on the first pass within it.
  if (now != last_timers_) {
    last_timers_ = now;
    timers(now);
  }
  // The rows the feed wrote meanwhile, at most ten times a second.
  const auto wall = std::chrono::steady_clock::now();
  if (wall - last_pump_ >= std::chrono::milliseconds(100)) {
    last_pump_ = wall;
    pump(now);
  }
  if (wall - last_key_check_ >= std::chrono::seconds(kKeyCheckSeconds)) {
    last_key_check_ = wall;
    check_keys();
  }
}

void Server::check_keys() {
  // Only one check is in flight at a time; its Apply clears checking_keys_.
  if (checking_keys_) return;
  std::set<int64_t> keys;
  for (const auto& [id, c] : conns_)
    if (c->bound != 0) keys.insert(c->account.key_id);
  if (keys.empty()) return;
  std::string list;
  for (int64_t k : keys) list += (list.empty() ? "" : ",") + std::to_string(k);
  checking_keys_ = true;
  post_global([this, list, keys](MYSQL*& db) -> Apply {
    app::Table t;
    std::string why;
    const bool ok =
        db != nullptr && app::query(db,
                                    "select id from api_key where id in (" + list +
                                        ") and revoked is null and find_in_set('smpp',scopes)",
                                    &t, &why);
    // A lost connection is closed and set to null, so the worker reconnects before its next task.
    if (!ok && db != nullptr && app::connection_lost(db)) {
      mysql_close(db);
      db = nullptr;
    }
    std::set<int64_t> gone;
    // Only a successful query marks keys missing from its result as gone; a failed query unbinds
    // nobody.
    if (ok) {
      gone = keys;
      for (const auto& r : t) gone.erase(atoll(r[0].c_str()));
    }
    return [this, gone](Conn&) {
      checking_keys_ = false;
      for (auto& [id, c] : conns_) {
        // Binds already closing, unbound, or whose key is still valid are left alone; the rest get
        // an UNBIND and are closed once it is written.
        if (c->bound == 0 || c->closing || gone.count(c->account.key_id) == 0) continue;
        smpp_log("%s: the key of %s was revoked: unbound", c->peer.c_str(),
                 loggable(c->account.name).c_str());
        send_header(*c, UNBIND, ESME_ROK, c->next_seq++);
        c->closing = true;
      }
      // Written (and closed) at the loop's next pass over them.
      for (auto& [id, c] : conns_)
        if (c->closing) update_interest(*c);
    };
  });
}

void Server::accept_all() {
  // Accepts until accept4 fails; EAGAIN ends the burst quietly, and only running out of
  // descriptors is logged.
  for (;;) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    const int fd =
        accept4(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE)
        smpp_log("cannot accept a connection: %s", strerror(errno));
      return;
    }
    const int one = 1;
    // TCP_NODELAY sends small PDUs such as responses without waiting to coalesce them.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto c = std::make_unique<Conn>();
    c->id = ++next_id_;
    c->fd = fd;
    char ip[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
    c->peer = ip;
    // A connection that never sends anything is timed from its accept, so timers closes it after
    // kSilenceSeconds.
    c->last_heard = clock_.now();
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = c->id;
    c->interest = EPOLLIN;
    epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev);
    ++counters_.connections;
    conns_.emplace(c->id, std::move(c));
  }
}

void Server::on_readable(Conn& c) {
  const uint64_t id = c.id;
  char buf[16384];
  // Whole PDUs already read are handled first; the socket is read only
  // while the window has room.
  for (;;) {
    size_t off = 0;  // the PDUs handled, taken off `in` at once
    // A PDU is handled only while the connection can take more work: not closing or binding, with
    // room in the window and in the output buffer, and with at least the length field read.
    while (!c.closing && !c.binding && c.outstanding < kWindow && c.out.size() < kMaxPending &&
           c.in.size() - off >= 4) {
      const auto* at = reinterpret_cast<const uint8_t*>(c.in.data()) + off;
      const uint32_t len = be32(at);
      // command_length covers the whole PDU, itself included; outside the range the stream cannot
      // be framed, so the connection is closed rather than answered.
      if (len < kMinPdu || len > kMaxPdu) {
        ++counters_.closed_bad_length;
        smpp_log("%s: a command_length of %u (16 to 65536): connection closed", c.peer.c_str(),
                 len);
        close_conn(c, "bad length");
        return;
      }
      // A partial PDU waits for more bytes.
      if (c.in.size() - off < len) break;
      const uint32_t seq = be32(at + 12);
      if (seq == 0 || seq > 0x7fffffff) {
        // No answer can carry it (1 to 0x7fffffff).
        smpp_log("%s: a sequence_number of %u: connection closed", c.peer.c_str(), seq);
        close_conn(c, "bad sequence number");
        return;
      }
      // off moves past the PDU before it is handled, so `in` is erased once after the loop rather
      // than once per PDU.
      off += len;
      c.last_heard = clock_.now();
      handle_pdu(c, at, len);  // reads the PDU in place; `in` is not touched
      // handle_pdu may close the connection; c is then freed and cannot be touched.
      if (conns_.count(id) == 0) return;
    }
    c.in.erase(0, off);
    // Nothing more is read while handling is paused or `in` already holds kMaxPdu bytes, which
    // bounds the buffer.
    if (c.closing || c.binding || c.outstanding >= kWindow || c.out.size() >= kMaxPending ||
        c.in.size() >= kMaxPdu)
      break;
    const ssize_t n = recv(c.fd, buf, sizeof buf, 0);
    if (n > 0) {
      c.in.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n < 0 && errno == EINTR) continue;
    // A recv of 0 is the client's orderly close.
    close_conn(c, n == 0 ? "closed by the client" : "read error");
    return;
  }
  // The answers queued by the handled PDUs are written now, and the epoll interest is updated.
  on_writable(c);
}

void Server::on_writable(Conn& c) {
  // Writes until the socket is full; the rest waits for EPOLLOUT.
  while (!c.out.empty()) {
    const ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
    if (n > 0) {
      c.out.erase(0, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n < 0 && errno == EINTR) continue;
    close_conn(c, "write error");
    return;
  }
  // A closing connection closes only once its output is written and no worker answer is due, so a
  // final response such as unbind_resp or a refused bind_resp reaches the client.
  if (c.closing && c.out.empty() && c.outstanding == 0) {
    close_conn(c, "closed");
    return;
  }
  update_interest(c);
}

void Server::update_interest(Conn& c) {
  uint32_t want = 0;
  // Reads are wanted under the same conditions under which on_readable handles PDUs, so
  // level-triggered EPOLLIN does not fire over and over while the window is full.
  if (!c.closing && !c.binding && c.outstanding < kWindow && c.out.size() < kMaxPending)
    want |= EPOLLIN;
  if (!c.out.empty()) want |= EPOLLOUT;
  if (want == c.interest) return;
  epoll_event ev{};
  ev.events = want;
  ev.data.u64 = c.id;
  epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, c.fd, &ev);
  c.interest = want;
}

void Server::close_conn(Conn& c, const char*) {
  // Rows this connection had in flight are released, so pump can send them again through another
  // bind.
  release_deliveries(c);
  if (c.receives()) {
    auto a = accounts_.find(c.account.key_id);
    if (a != accounts_.end()) a->second.receivers.erase(c.id);
  }
  if (c.bound != 0) {
    if (--binds_[c.account.key_id] <= 0) binds_.erase(c.account.key_id);
    --counters_.binds;
  }
  --counters_.connections;
  epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, c.fd, nullptr);
  close(c.fd);
  conns_.erase(c.id);  // c is gone
}

// A PDU that cannot be packed is logged and dropped; the peer then gets no answer to it.
void Server::send_pdu(Conn& c, uint32_t cmd, void* pdu) {
  uint8_t buf[kBufBytes];
  int len = 0;
  std::string why;
  if (!pack_pdu(cmd, pdu, buf, sizeof buf, &len, &why)) {
    smpp_log("%s: cannot pack a PDU 0x%08x: %s", c.peer.c_str(), cmd, why.c_str());
    return;
  }
  c.out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(len));
}

void Server::send_header(Conn& c, uint32_t cmd, uint32_t status, uint32_t seq) {
  // generic_nack_t is the bare header, so it packs any header-only command, such as
  // enquire_link_resp, unbind or cancel_sm_resp.
  generic_nack_t h;
  memset(&h, 0, sizeof h);
  h.command_id = cmd;
  h.command_status = status;
  h.sequence_number = seq;
  send_pdu(c, cmd, &h);
}

void Server::nack(Conn& c, uint32_t status, uint32_t seq) {
  ++counters_.nacks;
  send_header(c, GENERIC_NACK, status, seq);
}

void Server::handle_pdu(Conn& c, const uint8_t* pdu, uint32_t len) {
  const uint32_t cmd = be32(pdu + 4);
  const uint32_t seq = be32(pdu + 12);
  switch (cmd) {
    case BIND_TRANSMITTER:
    case BIND_RECEIVER:
    case BIND_TRANSCEIVER:
      return handle_bind(c, cmd, pdu, len);
    case ENQUIRE_LINK:
      // enquire_link has no body, so any other length is nacked.
      if (len != kMinPdu) return nack(c, ESME_RINVCMDLEN, seq);
      return send_header(c, ENQUIRE_LINK_RESP, ESME_ROK, seq);
    case ENQUIRE_LINK_RESP:
    case GENERIC_NACK:
      return;
    case UNBIND:
      // The unbind_resp is queued before closing is set, and on_writable closes only once `out` is
      // empty.
      send_header(c, UNBIND_RESP, ESME_ROK, seq);
      c.closing = true;
      return;
    case UNBIND_RESP:
      c.closing = true;
      return;
    case SUBMIT_SM:
      return handle_submit(c, pdu, len);
    case QUERY_SM:
      return handle_query(c, pdu, len);
    case CANCEL_SM:
      return handle_cancel(c, pdu, len);
    case DELIVER_SM_RESP:
      // The command_status is the client's answer for the row sent under this sequence number.
      return on_deliver_resp(c, seq, be32(pdu + 8));
    default:
      if (cmd & kRespBit) return;  // an answer to nothing this server asked
      return nack(c, ESME_RINVCMDID, seq);
  }
}

void Server::handle_bind(Conn& c, uint32_t cmd, const uint8_t* pdu, uint32_t len) {
  const uint32_t seq = be32(pdu + 12);
  // The three binds have the same body.
  bind_transmitter_t b;
  if (!unpack_pdu(cmd, &b, pdu, len)) {
    // libsmpp34 reads only interface_version 0x34, but clients send 0x33
    // or 0x50 as well: the byte after the three strings is set to 0x34 and
    // the bind read again.
    std::string copy(reinterpret_cast<const char*>(pdu), len);
    size_t at = kMinPdu;
    // system_id, password and system_type must each end with a NUL within their field size, NUL
    // included; otherwise the bind is nacked as a bad length.
    for (size_t max : {sizeof b.system_id, sizeof b.password, sizeof b.system_type}) {
      const size_t end = copy.find('\0', at);
      if (end == std::string::npos || end - at >= max) return nack(c, ESME_RINVCMDLEN, seq);
      at = end + 1;
    }
    // If the version byte is absent, or already 0x34 (so libsmpp34 refused something else), the
    // bind is nacked.
    if (at >= copy.size() || copy[at] == 0x34) return nack(c, ESME_RINVCMDLEN, seq);
    copy[at] = 0x34;
    if (!unpack_pdu(cmd, &b, reinterpret_cast<const uint8_t*>(copy.data()), len))
      return nack(c, ESME_RINVCMDLEN, seq);
  }
  // A second bind on a bound connection gets ESME_RALYBND, and the first bind stays in place.
  if (c.bound != 0) {
    bind_transmitter_resp_t r;
    memset(&r, 0, sizeof r);
    r.command_id = cmd | kRespBit;
    r.command_status = ESME_RALYBND;
    r.sequence_number = seq;
    set_field(r.system_id, kSystemId);
    return send_pdu(c, cmd | kRespBit, &r);
  }
  const std::string system_id = field(b.system_id), password = field(b.password);
  // binding pauses the handling of further PDUs until the answer is applied, so nothing runs on a
  // half-bound connection.
  c.binding = true;
  post(c, [this, cmd, seq, system_id, password](MYSQL*& db) -> Apply {
    app::Caller who;
    std::string why;
    app::Auth auth = app::Auth::kDbError;
    // The credentials are checked on a worker; only the outcome and the Caller come back.
    if (db != nullptr) auth = app::authenticate_smpp(db, system_id, password, &who, &why);
    if (auth == app::Auth::kDbError && db != nullptr && app::connection_lost(db)) {
      mysql_close(db);
      db = nullptr;
    }
    return [this, cmd, seq, system_id, auth, who, why](Conn& c) {
      c.binding = false;
      uint32_t status = ESME_ROK;
      const char* refused = nullptr;
      if (auth == app::Auth::kDbError) {
        status = ESME_RSYSERR;
        smpp_log("%s: bind of %s: database: %s", c.peer.c_str(), loggable(system_id).c_str(),
                 why.c_str());
      } else if (auth == app::Auth::kBad) {
        status = ESME_RBINDFAIL;
        refused = "bad system_id or password";
      } else if (binds_[who.key_id] >= cfg_.smppmaxbinds) {
        status = ESME_RBINDFAIL;
        refused = "the account holds $smppmaxbinds binds already";
      }
      bind_transmitter_resp_t r;
      memset(&r, 0, sizeof r);
      r.command_id = cmd | kRespBit;
      r.command_status = status;
      r.sequence_number = seq;
      set_field(r.system_id, kSystemId);
      send_pdu(c, cmd | kRespBit, &r);
      // A refused bind still gets its bind_resp written before the connection closes; database
      // errors are logged but not counted as bind failures.
      if (status != ESME_ROK) {
        if (refused != nullptr) note_bind_failure(c, system_id, refused);
        c.closing = true;
        return;
      }
      if (binds_[who.key_id] == 0) binds_.erase(who.key_id);
      ++binds_[who.key_id];
      ++counters_.binds;
      c.bound = cmd;
      c.account = who;
      if (c.receives()) {
        accounts_[who.key_id].receivers.insert(c.id);
        // A new receiver bind gets the account's waiting rows at once rather than at the next
        // pump.
        pump_account(who.key_id, clock_.now());
      }
    };
  });
}

void Server::note_bind_failure(const Conn& c, const std::string& system_id, const char* why) {
  ++counters_.bind_failures;
  // The per-peer map is cleared when it passes 10000 entries, which bounds it.
  if (failures_.size() > 10000) failures_.clear();
  Failures& f = failures_[c.peer];
  const int32_t now = clock_.now();
  // Within kBindLogSeconds of a peer's last logged refusal, refusals are only counted, and the
  // next logged line carries that count.
  if (f.logged_at != 0 && now - f.logged_at < kBindLogSeconds) {
    ++f.since;
    return;
  }
  if (f.since > 0) {
    smpp_log("%s: bind of '%s' refused: %s (and %llu more refused from there since)",
             c.peer.c_str(), loggable(system_id).c_str(), why,
             static_cast<unsigned long long>(f.since));
  } else {
    smpp_log("%s: bind of '%s' refused: %s", c.peer.c_str(), loggable(system_id).c_str(), why);
  }
  f.logged_at = now;
  f.since = 0;
}

bool Server::take_rate(int64_t key_id, int32_t now) {
  // An smpprate of 0 or less means no limit.
  if (cfg_.smpprate <= 0) return true;
  Rate& r = rates_[key_id];
  // A fixed window per clock second: the count restarts when the second changes, so with smpprate
  // 10 the eleventh submit within one second is throttled.
  if (r.second != now) {
    r.second = now;
    r.count = 0;
  }
  if (r.count >= cfg_.smpprate) return false;
  ++r.count;
  return true;
}

void Server::send_submit_resp(Conn& c, uint32_t seq, uint32_t status, const std::string& id) {
  submit_sm_resp_t r;
  memset(&r, 0, sizeof r);
  r.command_id = SUBMIT_SM_RESP;
  r.command_status = status;
  r.sequence_number = seq;
  // A message_id is sent only on success.
  if (status == ESME_ROK) set_field(r.message_id, id);
  if (status == ESME_ROK) {
    ++counters_.submits;
  } else if (status == ESME_RTHROTTLED) {
    ++counters_.throttled;
  } else {
    ++counters_.refused;
  }
  send_pdu(c, SUBMIT_SM_RESP, &r);
}

void Server::handle_submit(Conn& c, const uint8_t* pdu, uint32_t len) {
  const uint32_t seq = be32(pdu + 12);
  submit_sm_t s;
  if (!unpack_pdu(SUBMIT_SM, &s, pdu, len)) {
    // Too many options (refused unread) has an answer of its own.
    const bool too_many = option_count(SUBMIT_SM, pdu, len) > kMaxOptions;
    return nack(c, too_many ? ESME_RINVOPTPARSTREAM : ESME_RINVCMDLEN, seq);
  }
  // Frees the options on every return path that follows.
  struct Tlvs {
    tlv_t* head;
    ~Tlvs() { free_tlvs(head); }
  } tlvs{s.tlv};
  // A receiver-only or unbound connection cannot submit.
  if (!c.transmits()) return send_submit_resp(c, seq, ESME_RINVBNDSTS, "");
  if (!take_rate(c.account.key_id, clock_.now()))
    return send_submit_resp(c, seq, ESME_RTHROTTLED, "");

  // An sm_length beyond the buffer is cut to the buffer's size.
  std::string raw(reinterpret_cast<const char*>(s.short_message),
                  std::min<size_t>(s.sm_length, sizeof s.short_message));
  PartInfo part;
  uint16_t sar_ref = 0;
  int sar_total = -1, sar_seq = -1;
  for (tlv_t* t = s.tlv; t != nullptr; t = t->next) {
    if (t->tag == TLVID_message_payload) {
      // A text in both short_message and message_payload is refused.
      if (!raw.empty()) return send_submit_resp(c, seq, ESME_RINVMSGLEN, "");
      raw.assign(reinterpret_cast<const char*>(t->value.octet),
                 std::min<size_t>(t->length, sizeof t->value.octet));
    } else if (t->tag == TLVID_sar_msg_ref_num) {
      sar_ref = t->value.val16;
    } else if (t->tag == TLVID_sar_total_segments) {
      sar_total = t->value.val08;
    } else if (t->tag == TLVID_sar_segment_seqnum) {
      sar_seq = t->value.val08;
    }
  }
  std::string_view body = raw;
  // The UDH takes precedence over the sar_ options; sar_ needs both total and seqnum, and a
  // missing ref reads as 0.
  if (s.esm_class & SMPP34_UDHI_IND) {
    if (!split_udh(raw, &part, &body)) return send_submit_resp(c, seq, ESME_RINVESMCLASS, "");
  } else if (sar_total >= 0 && sar_seq >= 0) {
    part = PartInfo{true, sar_ref, static_cast<uint8_t>(sar_total), static_cast<uint8_t>(sar_seq)};
  }
  std::string number = field(s.destination_addr);
  // An international number gets a leading '+' before it is validated.
  if (s.dest_addr_ton == TON_International && !number.empty() && number[0] != '+')
    number.insert(0, "+");
  if (!app::valid_number(number)) return send_submit_resp(c, seq, ESME_RINVDSTADR, "");
  const uint8_t coding = s.data_coding;
  if (coding != kCodingGsm && coding != kCodingAscii && coding != kCodingLatin1 &&
      coding != kCodingUcs2)
    return send_submit_resp(c, seq, ESME_RSUBMITFAIL, "");

  std::vector<std::string> part_ids;
  std::string whole(body);
  // A text with no concatenation, or with a total of 1, goes straight through as one text.
  if (part.present && part.total > 1) {
    if (part.seq < 1 || part.seq > part.total)
      return send_submit_resp(c, seq, ESME_RINVESMCLASS, "");
    // Parts join under account, source, destination, reference and total; a part that differs in
    // any of these starts another set.
    Joiner::Key key{c.account.key_id, field(s.source_addr), number, part.ref, part.total};
    Joiner::Set set;
    const std::string part_id = new_part_id();
    const Joiner::Result r = joiner_.add(
        key, part.seq, coding, Joiner::Part{std::string(body), part_id, s.registered_delivery},
        clock_.now(), &set);
    switch (r) {
      case Joiner::kHeld:
        // Answered at once, so a client that waits for each answer can send
        // the next part; the id names the whole text once it is written.
        return send_submit_resp(c, seq, ESME_ROK, part_id);
      case Joiner::kRepeat:
      case Joiner::kMismatch:
        return send_submit_resp(c, seq, ESME_RSUBMITFAIL, "");
      case Joiner::kFull:
        return send_submit_resp(c, seq, ESME_RMSGQFUL, "");
      case Joiner::kComplete:
        break;
    }
    whole = Joiner::joined(set);
    // The ids of the earlier parts, already answered to the client, go with the submit; the
    // completing part's new id is left out, as its answer carries the id the submit returns.
    for (const auto& [n, p] : set.parts)
      if (p.message_id != part_id) part_ids.push_back(p.message_id);
  }
  const std::optional<std::string> text = to_utf8(coding, whole, cfg_.smpp_dcs0_latin1);
  if (!text) return send_submit_resp(c, seq, ESME_RSUBMITFAIL, "");
  // The limit applies to the UTF-8 bytes, so how many characters fit depends on the characters.
  if (text->empty() || text->size() > app::kMaxTextBytes)
    return send_submit_resp(c, seq, ESME_RINVMSGLEN, "");
  Submitted sub;
  sub.key_id = c.account.key_id;
  sub.number = number;
  sub.text = *text;
  sub.part_ids = std::move(part_ids);
  sub.registered_delivery = s.registered_delivery & 0x13;  // receipts, intermediate
  sub.source_addr = field(s.source_addr);
  post(c, [this, seq, sub](MYSQL*& db) -> Apply {
    SubmitOutcome o;
    if (db == nullptr) {
      o.status = ESME_RSYSERR;
      o.why = "no database connection";
    } else {
      o = submit_text(db, sub);
      if (o.status == ESME_RSYSERR && app::connection_lost(db)) {
        mysql_close(db);
        db = nullptr;
      }
    }
    // job_written_ is called on the worker thread after a successful submit.
    if (o.status == ESME_ROK && job_written_) job_written_();
    return [this, seq, o](Conn& c) {
      // Only database errors are logged; other refusals just go back to the client.
      if (o.status == ESME_RSYSERR)
        smpp_log("%s: submit_sm of %s: database: %s", c.peer.c_str(),
                 loggable(c.account.name).c_str(), o.why.c_str());
      send_submit_resp(c, seq, o.status, o.message_id);
    };
  });
}

void Server::handle_query(Conn& c, const uint8_t* pdu, uint32_t len) {
  const uint32_t seq = be32(pdu + 12);
  query_sm_t q;
  if (!unpack_pdu(QUERY_SM, &q, pdu, len)) return nack(c, ESME_RINVCMDLEN, seq);
  const std::string id = field(q.message_id);
  // The answer echoes the queried id; final date, state and error are filled only on success.
  auto answer = [this, seq, id](Conn& c, const QueryOutcome& o) {
    query_sm_resp_t r;
    memset(&r, 0, sizeof r);
    r.command_id = QUERY_SM_RESP;
    r.command_status = o.status;
    r.sequence_number = seq;
    set_field(r.message_id, id);
    if (o.status == ESME_ROK) {
      set_field(r.final_date, o.final_date);
      r.message_state = o.state;
      r.error_code = o.error;
    }
    send_pdu(c, QUERY_SM_RESP, &r);
  };
  if (!c.transmits()) return answer(c, QueryOutcome{ESME_RINVBNDSTS, 0, 0, "", ""});
  const int64_t key_id = c.account.key_id;
  post(c, [key_id, id, answer](MYSQL*& db) -> Apply {
    QueryOutcome o{ESME_RSYSERR, 0, 0, "", "no database connection"};
    if (db != nullptr) o = query_message(db, key_id, id);
    if (o.status == ESME_RSYSERR && db != nullptr && app::connection_lost(db)) {
      mysql_close(db);
      db = nullptr;
    }
    return [answer, o](Conn& c) { answer(c, o); };
  });
}

void Server::handle_cancel(Conn& c, const uint8_t* pdu, uint32_t len) {
  const uint32_t seq = be32(pdu + 12);
  cancel_sm_t q;
  if (!unpack_pdu(CANCEL_SM, &q, pdu, len)) return nack(c, ESME_RINVCMDLEN, seq);
  if (!c.transmits()) return send_header(c, CANCEL_SM_RESP, ESME_RINVBNDSTS, seq);
  const std::string id = field(q.message_id);
  const int64_t key_id = c.account.key_id;
  post(c, [this, key_id, id, seq](MYSQL*& db) -> Apply {
    std::string why = "no database connection";
    uint32_t status = ESME_RSYSERR;
    if (db != nullptr) status = cancel_message(db, key_id, id, &why);
    if (status == ESME_RSYSERR && db != nullptr && app::connection_lost(db)) {
      mysql_close(db);
      db = nullptr;
    }
    return [this, status, seq](Conn& c) { send_header(c, CANCEL_SM_RESP, status, seq); };
  });
}

void Server::post(Conn& c, Work work) {
  // outstanding is raised here on the loop thread and lowered in loop_once when the answer is
  // applied.
  ++c.outstanding;
  {
    std::lock_guard<std::mutex> lock(mu_);
    work_.emplace_back(c.id, std::move(work));
  }
  cv_.notify_one();
}

// Work under connection id 0: its answer is never dropped and counts against no window.
void Server::post_global(Work work) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    work_.emplace_back(0, std::move(work));
  }
  cv_.notify_one();
}

void Server::worker_main() {
  MYSQL* db = nullptr;
  for (;;) {
    std::pair<uint64_t, Work> w;
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [this] { return stopping_ || !work_.empty(); });
      // stopping_ is checked before the queue, so a stopping worker takes no more work.
      if (stopping_) break;
      w = std::move(work_.front());
      work_.pop_front();
    }
    // A worker connects on its first task, and again after a closure set the connection to null; a
    // failed connect leaves db null, and the closure answers with its own error.
    if (db == nullptr) {
      std::string why;
      db = app::connect_database(cfg_, static_cast<unsigned>(cfg_.dbtimeout), &why);
      if (db == nullptr) smpp_log("database: %s", why.c_str());
    }
    // The closure runs without the lock; only its Apply crosses back to the loop thread.
    Apply apply = w.second(db);
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_.emplace_back(w.first, std::move(apply));
    }
    wake();
  }
  if (db != nullptr) mysql_close(db);
}

void Server::timers(int32_t now) {
  // Sets of parts whose missing part did not come in time.
  for (auto& [key, set] : joiner_.expire(now)) {
    ++counters_.parts_expired;
    smpp_log("a text of %u parts from %s to %s: %zu parts came, none more within %d s; dropped",
             key.total, loggable(key.source).c_str(), loggable(key.destination).c_str(),
             set.parts.size(), kPartsWaitSeconds);
    // The parts that asked for receipts get an UNDELIV one, kept as every
    // receipt is.
    std::vector<std::pair<std::string, std::string>> receipts;  // id, text
    for (const auto& [n, p] : set.parts) {
      // Bits 0-1 of registered_delivery, when nonzero, ask for a receipt.
      if ((p.registered_delivery & 3) == 0) continue;
      const std::string text =
          to_utf8(set.data_coding, p.bytes, cfg_.smpp_dcs0_latin1).value_or("");
      receipts.emplace_back(p.message_id,
                            receipt_text(p.message_id, kUndeliverable, 0, set.first_at, now, text));
    }
    if (receipts.empty()) continue;
    post_global([k = key, receipts, now](MYSQL*& db) -> Apply {
      std::string sql, why;
      for (const auto& [id, text] : receipts) {
        // Each receipt goes from the destination back to the client's source, with the event id
        // "parts." plus the part id; without a connection the escaped fields are empty, but the
        // insert is then skipped anyway.
        sql += std::string(sql.empty() ? "" : ",") + "(" + std::to_string(k.account) +
               ",'parts." + id + "',1,'" + (db ? app::escape(db, k.destination) : "") + "','" +
               (db ? app::escape(db, k.source) : "") + "','" + id + "'," +
               std::to_string(kUndeliverable) + ",'" + (db ? app::escape(db, text) : "") + "'," +
               std::to_string(now) + "," + std::to_string(now) + ")";
      }
      if (db == nullptr ||
          !app::query(db,
                      "insert ignore into smpp_delivery (key_id,event_id,kind,source_addr,"
                      "destination_addr,message_id,message_state,text,created,next_at) values " +
                          sql,
                      nullptr, &why))
        smpp_log("receipts of a text missing a part not written (database: %s)",
                 db == nullptr ? "no connection" : why.c_str());
      return [](Conn&) {};
    });
  }
  std::vector<uint64_t> silent;
  for (auto& [id, c] : conns_) {
    // deliver_sm not answered in time: an error, tried again later.
    std::vector<uint32_t> late;
    for (const auto& [seq, d] : c->delivering)
      if (now - d.second >= kDeliverAnswerSeconds) late.push_back(seq);
    // An unanswered deliver_sm counts as an error answer, so its row finishes as failed and is
    // retried later.
    for (uint32_t seq : late) on_deliver_resp(*c, seq, ESME_RSYSERR);
    const int32_t quiet = now - c->last_heard;
    if (quiet >= kSilenceSeconds) {
      silent.push_back(id);
    } else if (c->bound != 0 && quiet >= kEnquireSeconds && c->enquired_at <= c->last_heard) {
      c->enquired_at = now;
      send_header(*c, ENQUIRE_LINK, ESME_ROK, c->next_seq++);
      on_writable(*c);
    }
  }
  // Closed after the loop, since close_conn erases entries from conns_.
  for (uint64_t id : silent) {
    auto it = conns_.find(id);
    if (it == conns_.end()) continue;
    ++counters_.closed_silent;
    smpp_log("%s: silent for %d s: connection closed", it->second->peer.c_str(), kSilenceSeconds);
    close_conn(*it->second, "silent");
  }
}

namespace {

// A text as GSM 7-bit septets; a character the alphabet lacks becomes '?'.
std::string gsm_lossy(const std::string& utf8) {
  // The whole text is tried first; otherwise it goes character by character, and a character with
  // no septet becomes '?'.
  if (auto g = utf8_to_gsm(utf8)) return *g;
  std::string out;
  for (size_t i = 0; i < utf8.size();) {
    const size_t len = utf8_char_len(static_cast<unsigned char>(utf8[i]));
    auto g = utf8_to_gsm(utf8.substr(i, len));
    out += g ? *g : "?";
    i += len;
  }
  return out;
}

struct Piece {
  uint8_t data_coding = 0;
  std::string bytes;  // with its UDH, if any
};

// A received SMS's text as deliver_sm short messages: GSM 7-bit when every
// character has a septet, else UCS-2; a long one in parts of 153 septets or
// 67 UCS-2 units, each with a UDH (element 0x00, reference `ref`).
std::vector<Piece> split_text(const std::string& text, uint8_t ref) {
  std::string bytes;
  uint8_t coding = kCodingGsm;
  // 160 septets fit one message, and 153 per part leave room for the six-byte UDH; UCS-2 has 140
  // bytes and 134 per part.
  size_t single = 160, part = 153;
  if (auto g = utf8_to_gsm(text)) {
    bytes = *g;
  } else {
    auto u = utf8_to_ucs2(text);
    if (!u) {
      // Not UTF-8: its bytes read as Latin-1.
      std::string latin;
      // Each byte of invalid UTF-8 is taken as a Latin-1 character and re-encoded, so 0xe9 becomes
      // c3 a9.
      for (unsigned char c : text) {
        if (c < 0x80) {
          latin += static_cast<char>(c);
        } else {
          latin += static_cast<char>(0xc0 | (c >> 6));
          latin += static_cast<char>(0x80 | (c & 0x3f));
        }
      }
      u = utf8_to_ucs2(latin);
    }
    bytes = u.value_or("");
    coding = kCodingUcs2;
    single = 140;
    part = 134;
  }
  // A text that fits one message is sent without a UDH.
  if (bytes.size() <= single) return {Piece{coding, bytes}};
  std::vector<std::string> parts;
  for (size_t at = 0; at < bytes.size();) {
    size_t n = std::min(part, bytes.size() - at);
    if (at + n < bytes.size()) {
      // An escape and its septet, or a surrogate pair, stay together.
      if (coding == kCodingGsm && bytes[at + n - 1] == '\x1b') --n;
      const unsigned char hi = static_cast<unsigned char>(bytes[at + n - 2]);
      if (coding == kCodingUcs2 && hi >= 0xd8 && hi <= 0xdb) n -= 2;
    }
    parts.push_back(bytes.substr(at, n));
    at += n;
  }
  // The UDH's part count is one byte, so at most 255 parts are sent and the rest of a longer text
  // is dropped.
  if (parts.size() > 255) parts.resize(255);
  std::vector<Piece> out;
  for (size_t i = 0; i < parts.size(); ++i) {
    // The UDH is length 5, then element 0x00 of length 3, then the reference, the total and this
    // part's number counted from 1.
    std::string udh = {
        5, 0, 3, static_cast<char>(ref), static_cast<char>(parts.size()), static_cast<char>(i + 1)};
    out.push_back(Piece{coding, udh + parts[i]});
  }
  return out;
}

}  // namespace

void Server::pump(int32_t now) {
  for (auto& [key_id, a] : accounts_)
    if (!a.receivers.empty()) pump_account(key_id, now);
}

void Server::pump_account(int64_t key_id, int32_t now) {
  Account& a = accounts_[key_id];
  // The queued rows first, each to the bind with the fewest unanswered.
  while (!a.queued.empty()) {
    Conn* best = nullptr;
    for (uint64_t id : a.receivers) {
      auto it = conns_.find(id);
      if (it == conns_.end()) continue;
      Conn* c = it->second.get();
      // Binds that are closing, or that hold kDeliverWindow unanswered deliver_sm, are skipped.
      if (c->closing || c->delivering.size() >= static_cast<size_t>(kDeliverWindow)) continue;
      if (best == nullptr || c->delivering.size() < best->delivering.size()) best = c;
    }
    if (best == nullptr) return;
    const Waiting w = std::move(a.queued.front());
    a.queued.pop_front();
    a.queued_ids.erase(w.row);
    const uint64_t best_id = best->id;
    const int parts = send_row(*best, w, now);
    // send_row returns the number of PDUs, and the row stays in flight until that many answers
    // have come.
    if (parts > 0) a.in_flight[w.row] = InFlight{parts, false, false, w.attempts};
    on_writable(*best);
    if (conns_.count(best_id) == 0) return;  // closed meanwhile: taken again later
  }
  // One fetch per account at a time, and only while a receiver is bound.
  if (a.fetching || a.receivers.empty()) return;
  a.fetching = true;
  std::string skip;
  // Rows in flight or queued are left out of the fetch, so none is sent twice.
  for (const auto& [row, f] : a.in_flight) skip += "," + std::to_string(row);
  for (int64_t row : a.queued_ids) skip += "," + std::to_string(row);
  post_global([this, key_id, now, skip](MYSQL*& db) -> Apply {
    std::vector<Waiting> rows;
    app::Table t;
    std::string why;
    const bool ok =
        db != nullptr &&
        app::query(db,
                   "select id,kind,source_addr,destination_addr,message_id,message_state,"
                   "text,attempts from smpp_delivery where state=0 and key_id=" +
                       std::to_string(key_id) + " and next_at<=" + std::to_string(now) +
                       (skip.empty() ? "" : " and id not in (" + skip.substr(1) + ")") +
                       " order by id limit " + std::to_string(kFetchRows),
                   &t, &why);
    if (!ok && db != nullptr && app::connection_lost(db)) {
      mysql_close(db);
      db = nullptr;
    }
    for (const auto& r : t) {
      Waiting w;
      w.row = atoll(r[0].c_str());
      w.kind = atoi(r[1].c_str());
      w.source = r[2];
      w.destination = r[3];
      w.message_id = r[4];
      w.state = static_cast<uint8_t>(atoi(r[5].c_str()));
      w.text = r[6];
      w.attempts = atoi(r[7].c_str());
      rows.push_back(std::move(w));
    }
    return [this, key_id, rows = std::move(rows), now](Conn&) mutable {
      accounts_[key_id].fetching = false;
      hand_out(key_id, std::move(rows), now);
    };
  });
}

void Server::hand_out(int64_t key_id, std::vector<Waiting> rows, int32_t now) {
  Account& a = accounts_[key_id];
  // A full batch suggests that more rows are waiting, so the account is pumped again.
  const bool more = rows.size() >= static_cast<size_t>(kFetchRows);
  for (Waiting& w : rows) {
    // A row the fetch returned while it was already in flight or queued is skipped.
    if (a.in_flight.count(w.row) != 0 || a.queued_ids.count(w.row) != 0) continue;
    a.queued_ids.insert(w.row);
    a.queued.push_back(std::move(w));
  }
  if (a.receivers.empty()) {
    // No bind to take them: read again when one binds.
    a.queued.clear();
    a.queued_ids.clear();
    return;
  }
  if (!a.queued.empty() || more) pump_account(key_id, now);
}

int Server::send_row(Conn& c, const Waiting& w, int32_t now) {
  std::vector<Piece> pieces;
  // Kind 1 is a receipt: one GSM message cut to 254 bytes. Other rows are split into parts, using
  // the low byte of the row id as the reference.
  if (w.kind == 1) {
    std::string text = gsm_lossy(w.text);
    if (text.size() > 254) text.resize(254);
    pieces.push_back(Piece{kCodingGsm, text});
  } else {
    pieces = split_text(w.text, static_cast<uint8_t>(w.row & 0xff));
  }
  for (const Piece& p : pieces) {
    deliver_sm_t d;
    memset(&d, 0, sizeof d);
    d.command_id = DELIVER_SM;
    d.sequence_number = c.next_seq++;
    // Sequence numbers wrap to 1 after 0x7fffffff.
    if (c.next_seq > 0x7fffffff) c.next_seq = 1;
    // A source starting with '+' is marked international.
    d.source_addr_ton = w.source.rfind('+', 0) == 0 ? TON_International : TON_Unknown;
    d.source_addr_npi = NPI_ISDN_E163_E164;
    set_field(d.source_addr, w.source);
    d.dest_addr_ton = TON_Unknown;
    d.dest_addr_npi = NPI_ISDN_E163_E164;
    set_field(d.destination_addr, w.destination);
    d.data_coding = p.data_coding;
    const size_t n = std::min(p.bytes.size(), sizeof d.short_message);
    memcpy(d.short_message, p.bytes.data(), n);
    d.sm_length = static_cast<uint8_t>(n);
    // The option structs live on the stack; send_pdu packs them before they go out of scope.
    tlv_t receipted, state;
    if (w.kind == 1) {
      d.esm_class = SMPP34_DELIVERY_RECEIPT;
      memset(&receipted, 0, sizeof receipted);
      memset(&state, 0, sizeof state);
      receipted.tag = TLVID_receipted_message_id;
      const size_t idn = std::min<size_t>(w.message_id.size(), 64);
      memcpy(receipted.value.octet, w.message_id.data(), idn);
      // The length counts the NUL after the id, which the memset left in place.
      receipted.length = static_cast<uint16_t>(idn + 1);  // with its NUL
      receipted.next = &state;
      state.tag = TLVID_message_state;
      state.length = 1;
      state.value.val08 = w.state;
      d.tlv = &receipted;
    } else if (pieces.size() > 1) {
      d.esm_class = SMPP34_UDHI_IND;
    }
    send_pdu(c, DELIVER_SM, &d);
    // Each part's sequence number maps back to its row and its send time.
    c.delivering[d.sequence_number] = {w.row, now};
  }
  return static_cast<int>(pieces.size());
}

void Server::on_deliver_resp(Conn& c, uint32_t seq, uint32_t status) {
  auto d = c.delivering.find(seq);
  if (d == c.delivering.end()) return;  // an answer to nothing (or too late)
  const int64_t row = d->second.first;
  c.delivering.erase(d);
  Account& a = accounts_[c.account.key_id];
  auto f = a.in_flight.find(row);
  // A row released by a closed bind is no longer in flight, so late answers to it are ignored.
  if (f == a.in_flight.end()) return;
  // One failed part fails the whole row.
  if (status != ESME_ROK) f->second.failed = true;
  if (--f->second.parts_left > 0) return;
  // finishing keeps release_deliveries from dropping the row while its update is being written.
  f->second.finishing = true;
  const int64_t key_id = c.account.key_id;
  finish_row(key_id, row, !f->second.failed, f->second.attempts);
  pump_account(key_id, clock_.now());  // its place goes to the next queued row
}

void Server::release_deliveries(Conn& c) {
  if (c.delivering.empty()) return;
  Account& a = accounts_[c.account.key_id];
  for (const auto& [seq, d] : c.delivering) {
    auto f = a.in_flight.find(d.first);
    if (f != a.in_flight.end() && !f->second.finishing) a.in_flight.erase(f);
  }
  c.delivering.clear();
}

void Server::finish_row(int64_t key_id, int64_t row, bool ok, int attempts) {
  const int32_t now = clock_.now();
  // The wait doubles per earlier attempt, from kFirstRetrySeconds up to kMaxRetrySeconds: 0
  // attempts wait the first value, 2 attempts wait four times it.
  int64_t wait = kFirstRetrySeconds;
  for (int i = 0; i < attempts && wait < kMaxRetrySeconds; ++i) wait *= 2;
  wait = std::min<int64_t>(wait, kMaxRetrySeconds);
  if (ok) {
    ++counters_.delivered;
  } else {
    ++counters_.deliver_retries;
  }
  // On success the row leaves the waiting set (state 1); on failure it waits until now plus the
  // wait.
  const std::string sql =
      ok ? "update smpp_delivery set state=1,attempts=attempts+1 where id=" + std::to_string(row)
         : "update smpp_delivery set attempts=attempts+1,next_at=" + std::to_string(now + wait) +
               " where id=" + std::to_string(row);
  post_global([this, key_id, row, sql](MYSQL*& db) -> Apply {
    std::string why;
    // If the update fails, the row keeps state 0 and its old next_at, so it is fetched and sent
    // again.
    if (db == nullptr || !app::query(db, sql, nullptr, &why)) {
      smpp_log("deliver_sm %lld: its answer not kept (database: %s); sent again",
               static_cast<long long>(row), db == nullptr ? "no connection" : why.c_str());
      if (db != nullptr && app::connection_lost(db)) {
        mysql_close(db);
        db = nullptr;
      }
    }
    // The row leaves in_flight only after its update was tried, so no fetch takes it in the
    // meantime.
    return [this, key_id, row](Conn&) {
      accounts_[key_id].in_flight.erase(row);
      pump_account(key_id, clock_.now());
    };
  });
}

std::string Server::metrics_text() {
  std::string out;
  // Each metric is written in Prometheus text format as a HELP line, a TYPE line and a value line.
  const auto line = [&](const char* name, const char* help, const char* type, uint64_t v) {
    out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n" +
           name + " " + std::to_string(v) + "\n";
  };
  line("zovezeri_smpp_connections", "SMPP connections open now", "gauge",
       counters_.connections.load());
  line("zovezeri_smpp_binds", "SMPP binds now", "gauge", counters_.binds.load());
  line("zovezeri_smpp_bind_failures_total", "binds refused (bad credentials, too many binds)",
       "counter", counters_.bind_failures.load());
  line("zovezeri_smpp_submits_total", "submit_sm answered ESME_ROK", "counter",
       counters_.submits.load());
  line("zovezeri_smpp_submits_refused_total", "submit_sm answered with an error", "counter",
       counters_.refused.load());
  line("zovezeri_smpp_throttled_total", "submit_sm over $smpprate (ESME_RTHROTTLED)", "counter",
       counters_.throttled.load());
  line("zovezeri_smpp_nacks_total", "generic_nack sent", "counter", counters_.nacks.load());
  line("zovezeri_smpp_closed_silent_total", "connections closed after 90 s of silence", "counter",
       counters_.closed_silent.load());
  line("zovezeri_smpp_closed_bad_length_total", "connections closed for a command_length",
       "counter", counters_.closed_bad_length.load());
  line("zovezeri_smpp_parts_expired_total", "concatenated texts dropped with a part missing",
       "counter", counters_.parts_expired.load());
  line("zovezeri_smpp_delivered_total", "deliver_sm (receipts, received SMS) answered ESME_ROK",
       "counter", counters_.delivered.load());
  line("zovezeri_smpp_deliver_retries_total", "deliver_sm answered with an error or not at all",
       "counter", counters_.deliver_retries.load());
  if (feed_) {
    out +=
        "# HELP zovezeri_smpp_oldest_waiting_seconds age of the oldest deliver_sm waiting for "
        "an account's binds\n# TYPE zovezeri_smpp_oldest_waiting_seconds gauge\n";
    for (const auto& [name, age] : feed_->oldest()) {
      std::string label;
      // Label values escape backslash and double quote, as the exposition format requires.
      for (char ch : name) {
        if (ch == '\\' || ch == '"') label += '\\';
        label += ch;
      }
      out += "zovezeri_smpp_oldest_waiting_seconds{account=\"" + label + "\"} " +
             std::to_string(age) + "\n";
    }
  }
  return out;
}

}  // namespace zovezeri::smpp
