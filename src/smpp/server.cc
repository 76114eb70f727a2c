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
#include <cstdarg>
#include <cstring>
#include <ctime>

#include "app/sql.h"
#include "app/submit.h"
#include "base/text.h"
#include "smpp/codings.h"
#include "smpp/store.h"

#include "smpp/libsmpp34.h"

namespace zovezeri::smpp {

void smpp_log(const char* fmt, ...) {
  char when[32];
  const time_t now = time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
  char line[2048];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  fprintf(stderr, "zovezeri-api: smpp: %s %s\n", line, when);
}

namespace {

constexpr uint32_t kRespBit = 0x80000000;
constexpr int kBufBytes = 8192;
const char kSystemId[] = "zovezeri";

uint32_t be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// A C_OCTET field as unpacked: up to its first NUL, within its size.
template <size_t N>
std::string field(const uint8_t (&f)[N]) {
  const char* p = reinterpret_cast<const char*>(f);
  return std::string(p, strnlen(p, N));
}

template <size_t N>
void set_field(uint8_t (&f)[N], std::string_view s) {
  const size_t n = std::min(s.size(), N - 1);
  memcpy(f, s.data(), n);
  f[n] = 0;
}

}  // namespace

struct Server::Conn {
  uint64_t id = 0;
  int fd = -1;
  std::string peer;  // the address, for the log
  std::string in;    // bytes read, not yet a whole PDU
  std::string out;   // bytes to write
  uint32_t bound = 0;  // the bind's command id; 0 while not bound
  app::Caller account;
  bool binding = false;  // a bind is in the workers' hands
  bool closing = false;  // closed once `out` is written; nothing more is read
  int outstanding = 0;
  int32_t last_heard = 0;
  int32_t enquired_at = 0;
  uint32_t next_seq = 1;
  uint32_t interest = 0;
  bool transmits() const { return bound == BIND_TRANSMITTER || bound == BIND_TRANSCEIVER; }
};

Server::Server(const Config& cfg, Clock& clock) : cfg_(cfg), clock_(clock) {}

Server::~Server() {
  stop();
  for (std::thread& t : workers_) t.join();
  for (auto& [id, c] : conns_) close(c->fd);
  for (int fd : {listen_fd_, epoll_fd_, wake_fd_})
    if (fd >= 0) close(fd);
}

bool Server::bind(std::string* why) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listen_fd_ < 0) {
    *why = std::string("socket: ") + strerror(errno);
    return false;
  }
  const int one = 1;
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
  socklen_t len = sizeof a;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;  // the listening socket
  epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listen_fd_, &ev);
  ev.data.u64 = UINT64_MAX;  // the workers' answers
  epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev);
  for (int i = 0; i < kWorkers; ++i) workers_.emplace_back([this] { worker_main(); });
  return true;
}

void Server::stop() {
  stopping_ = true;
  cv_.notify_all();
  if (wake_fd_ >= 0) wake();
}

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
    if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) on_readable(c);
    it = conns_.find(id);
    if (it != conns_.end() && (events[i].events & EPOLLOUT)) on_writable(*it->second);
  }
  // The workers' answers, on this thread.
  std::deque<std::pair<uint64_t, Apply>> done;
  {
    std::lock_guard<std::mutex> lock(mu_);
    done.swap(done_);
  }
  for (auto& [id, apply] : done) {
    auto it = conns_.find(id);
    if (it == conns_.end()) continue;
    Conn& c = *it->second;
    --c.outstanding;
    apply(c);
    if (conns_.count(id) != 0) {
      on_writable(c);
      // Reading again may be allowed: there may be whole PDUs waiting.
      if (conns_.count(id) != 0) on_readable(c);
    }
  }
  const int32_t now = clock_.now();
  if (now != last_timers_) {
    last_timers_ = now;
    timers(now);
  }
}

void Server::accept_all() {
  for (;;) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    const int fd = accept4(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len,
                           SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE)
        smpp_log("cannot accept a connection: %s", strerror(errno));
      return;
    }
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto c = std::make_unique<Conn>();
    c->id = ++next_id_;
    c->fd = fd;
    char ip[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
    c->peer = ip;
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
    while (!c.closing && !c.binding && c.outstanding < kWindow && c.out.size() < kMaxPending &&
           c.in.size() >= 4) {
      const uint32_t len = be32(reinterpret_cast<const uint8_t*>(c.in.data()));
      if (len < kMinPdu || len > kMaxPdu) {
        ++counters_.closed_bad_length;
        smpp_log("%s: a command_length of %u (16 to 65536): connection closed", c.peer.c_str(),
                 len);
        close_conn(c, "bad length");
        return;
      }
      if (c.in.size() < len) break;
      const uint32_t seq = be32(reinterpret_cast<const uint8_t*>(c.in.data()) + 12);
      if (seq == 0 || seq > 0x7fffffff) {
        // No answer can carry it (1 to 0x7fffffff).
        smpp_log("%s: a sequence_number of %u: connection closed", c.peer.c_str(), seq);
        close_conn(c, "bad sequence number");
        return;
      }
      const std::string pdu = c.in.substr(0, len);
      c.in.erase(0, len);
      c.last_heard = clock_.now();
      handle_pdu(c, reinterpret_cast<const uint8_t*>(pdu.data()), len);
      if (conns_.count(id) == 0) return;
    }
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
    close_conn(c, n == 0 ? "closed by the client" : "read error");
    return;
  }
  on_writable(c);
}

void Server::on_writable(Conn& c) {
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
  if (c.closing && c.out.empty() && c.outstanding == 0) {
    close_conn(c, "closed");
    return;
  }
  update_interest(c);
}

void Server::update_interest(Conn& c) {
  uint32_t want = 0;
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
  if (c.bound != 0) {
    if (--binds_[c.account.key_id] <= 0) binds_.erase(c.account.key_id);
    --counters_.binds;
  }
  --counters_.connections;
  epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, c.fd, nullptr);
  close(c.fd);
  conns_.erase(c.id);  // c is gone
}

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
      if (len != kMinPdu) return nack(c, ESME_RINVCMDLEN, seq);
      return send_header(c, ENQUIRE_LINK_RESP, ESME_ROK, seq);
    case ENQUIRE_LINK_RESP:
    case GENERIC_NACK:
      return;
    case UNBIND:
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
      return;
    default:
      if (cmd & kRespBit) return;  // an answer to nothing this server asked
      return nack(c, ESME_RINVCMDID, seq);
  }
}

void Server::handle_bind(Conn& c, uint32_t cmd, const uint8_t* pdu, uint32_t len) {
  const uint32_t seq = be32(pdu + 12);
  // The three binds have the same body.
  bind_transmitter_t b;
  if (!unpack_pdu(cmd, &b, pdu, len))
    return nack(c, ESME_RINVCMDLEN, seq);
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
  c.binding = true;
  post(c, [this, cmd, seq, system_id, password](MYSQL*& db) -> Apply {
    app::Caller who;
    std::string why;
    app::Auth auth = app::Auth::kDbError;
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
    };
  });
}

void Server::note_bind_failure(const Conn& c, const std::string& system_id, const char* why) {
  ++counters_.bind_failures;
  if (failures_.size() > 10000) failures_.clear();
  Failures& f = failures_[c.peer];
  const int32_t now = clock_.now();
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
  if (cfg_.smpprate <= 0) return true;
  Rate& r = rates_[key_id];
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
  if (!unpack_pdu(SUBMIT_SM, &s, pdu, len)) return nack(c, ESME_RINVCMDLEN, seq);
  struct Tlvs {
    tlv_t* head;
    ~Tlvs() { free_tlvs(head); }
  } tlvs{s.tlv};
  if (!c.transmits()) return send_submit_resp(c, seq, ESME_RINVBNDSTS, "");
  if (!take_rate(c.account.key_id, clock_.now()))
    return send_submit_resp(c, seq, ESME_RTHROTTLED, "");

  std::string raw(reinterpret_cast<const char*>(s.short_message),
                  std::min<size_t>(s.sm_length, sizeof s.short_message));
  PartInfo part;
  uint16_t sar_ref = 0;
  int sar_total = -1, sar_seq = -1;
  for (tlv_t* t = s.tlv; t != nullptr; t = t->next) {
    if (t->tag == TLVID_message_payload) {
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
  if (s.esm_class & SMPP34_UDHI_IND) {
    if (!split_udh(raw, &part, &body)) return send_submit_resp(c, seq, ESME_RINVESMCLASS, "");
  } else if (sar_total >= 0 && sar_seq >= 0) {
    part = PartInfo{true, sar_ref, static_cast<uint8_t>(sar_total),
                    static_cast<uint8_t>(sar_seq)};
  }
  std::string number = field(s.destination_addr);
  if (s.dest_addr_ton == TON_International && !number.empty() && number[0] != '+')
    number.insert(0, "+");
  if (!app::valid_number(number)) return send_submit_resp(c, seq, ESME_RINVDSTADR, "");
  const uint8_t coding = s.data_coding;
  if (coding != kCodingGsm && coding != kCodingAscii && coding != kCodingLatin1 &&
      coding != kCodingUcs2)
    return send_submit_resp(c, seq, ESME_RSUBMITFAIL, "");

  std::vector<std::string> part_ids;
  std::string whole(body);
  if (part.present && part.total > 1) {
    if (part.seq < 1 || part.seq > part.total)
      return send_submit_resp(c, seq, ESME_RINVESMCLASS, "");
    Joiner::Key key{c.account.key_id, field(s.source_addr), number, part.ref, part.total};
    Joiner::Set set;
    const std::string part_id = new_part_id();
    const Joiner::Result r =
        joiner_.add(key, part.seq, coding, Joiner::Part{std::string(body), part_id},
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
    for (const auto& [n, p] : set.parts)
      if (p.message_id != part_id) part_ids.push_back(p.message_id);
  }
  const std::optional<std::string> text = to_utf8(coding, whole, cfg_.smpp_dcs0_latin1);
  if (!text) return send_submit_resp(c, seq, ESME_RSUBMITFAIL, "");
  if (text->empty() || text->size() > app::kMaxTextBytes)
    return send_submit_resp(c, seq, ESME_RINVMSGLEN, "");
  const int64_t key_id = c.account.key_id;
  post(c, [this, seq, key_id, number, t = *text, part_ids](MYSQL*& db) -> Apply {
    SubmitOutcome o;
    if (db == nullptr) {
      o.status = ESME_RSYSERR;
      o.why = "no database connection";
    } else {
      o = submit_text(db, key_id, number, t, part_ids);
      if (o.status == ESME_RSYSERR && app::connection_lost(db)) {
        mysql_close(db);
        db = nullptr;
      }
    }
    if (o.status == ESME_ROK && job_written_) job_written_();
    return [this, seq, o](Conn& c) {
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
  post(c, [this, key_id, id, answer](MYSQL*& db) -> Apply {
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
  ++c.outstanding;
  {
    std::lock_guard<std::mutex> lock(mu_);
    work_.emplace_back(c.id, std::move(work));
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
      if (stopping_) break;
      w = std::move(work_.front());
      work_.pop_front();
    }
    if (db == nullptr) {
      std::string why;
      db = app::connect_database(cfg_, static_cast<unsigned>(cfg_.dbtimeout), &why);
      if (db == nullptr) smpp_log("database: %s", why.c_str());
    }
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
  }
  std::vector<uint64_t> silent;
  for (auto& [id, c] : conns_) {
    const int32_t quiet = now - c->last_heard;
    if (quiet >= kSilenceSeconds) {
      silent.push_back(id);
    } else if (c->bound != 0 && quiet >= kEnquireSeconds && c->enquired_at <= c->last_heard) {
      c->enquired_at = now;
      send_header(*c, ENQUIRE_LINK, ESME_ROK, c->next_seq++);
      on_writable(*c);
    }
  }
  for (uint64_t id : silent) {
    auto it = conns_.find(id);
    if (it == conns_.end()) continue;
    ++counters_.closed_silent;
    smpp_log("%s: silent for %d s: connection closed", it->second->peer.c_str(), kSilenceSeconds);
    close_conn(*it->second, "silent");
  }
}

std::string Server::metrics_text() {
  std::string out;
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
  return out;
}

}  // namespace zovezeri::smpp
