/*
 * Serves the worker's counters as Prometheus text over plain HTTP on loopback, inside the same
 * wait that watches the datagram socket. wait_for_datagram either waits on phpsock alone or, when
 * metrics are on, hands the wait to MetricsServer::wait, which watches phpsock, the listening
 * socket and every scraper connection in one epoll set. Each connection is read until a blank line
 * ends its request head, answered once by http_answer from a fresh render_metrics, written out
 * over one or more wakes, then closed by the sweep at the end of wait. open must succeed first: it
 * fills the epoll set and records phpsock_, which wait compares against.
 */
#include "core/metrics.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "base/net.h"
#include "base/text.h"
#include "core/worker.h"
#include "store/log.h"

namespace zovezeri {

// Queued scripts cap the wait at one second so they start at the next reap; e.g. (5, 2) gives 1,
// (5, 0) gives 5, and (0, 3) stays 0 because only timeouts above 1 are shortened.
long loop_wait(long scheduler_timeout, size_t scripts_queued) {
  return scripts_queued > 0 && scheduler_timeout > 1 ? 1 : scheduler_timeout;
}

// The metrics path answers scrapers inside the wait and returns 1 only when phpsock is readable,
// so scraper traffic never makes the loop try to read a datagram.
int wait_for_datagram(Worker& w, long seconds, long useconds) {
  if (!w.metrics.enabled()) return w.clock.wait_readable(w.phpsock, seconds, useconds);
  return w.metrics.wait(w, seconds, useconds);
}

namespace {

// The HELP and TYPE lines a family needs once, before its samples.
void family(std::string& out, const char* name, const char* type, const char* help) {
  out += strprintf("# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
}

// One unlabelled sample; the value is widened to unsigned long long to match %llu.
void sample(std::string& out, const char* name, uint64_t value) {
  out += strprintf("%s %llu\n", name, static_cast<unsigned long long>(value));
}

}  // namespace

// Built from the live counters at every scrape, nothing cached; the reserve only spares repeated
// growth of the string.
std::string render_metrics(Worker& w, int32_t now) {
  std::string out;
  out.reserve(4096);
  family(out, "zovezeri_datagrams_received_total", "counter",
         "Datagrams dispatched, by the keyword that took them (\"other\": replies in a dialogue).");
  // Entries whose keyword is null are labelled "other".
  for (const auto& [keyword, n] : w.stats.datagrams)
    out += strprintf("zovezeri_datagrams_received_total{keyword=\"%s\"} %llu\n",
                     keyword != nullptr ? keyword : "other", static_cast<unsigned long long>(n));
  family(out, "zovezeri_web_commands_refused_total", "counter",
         "Web commands from addresses that are neither loopback nor in $webhosts.");
  sample(out, "zovezeri_web_commands_refused_total", w.stats.web_refused);
  family(out, "zovezeri_replies_refused_total", "counter",
         "Dialogue replies dropped because they did not come from their line's address (for a "
         "web relay: from neither of its two ends).");
  sample(out, "zovezeri_replies_refused_total", w.stats.replies_refused);
  family(out, "zovezeri_relay_datagrams_dropped_total", "counter",
         "Web relay datagrams dropped past a relay's rate (a ring of relays).");
  sample(out, "zovezeri_relay_datagrams_dropped_total", w.stats.relay_dropped);
  family(out, "zovezeri_line_address_changes_total", "counter",
         "Keepalives that moved a line to a new IPv4 address (another gateway, or a forger; a "
         "new port of the same address is no move).");
  sample(out, "zovezeri_line_address_changes_total", w.stats.line_moves);
  family(out, "zovezeri_datagrams_sent_total", "counter",
         "Datagrams sent through the UDP socket: replies, keepalive answers and commands.");
  sample(out, "zovezeri_datagrams_sent_total", datagrams_sent_total());
  family(out, "zovezeri_sms_stored_total", "counter",
         "Received SMS stored as new rows (repeats answered without storing are not counted).");
  sample(out, "zovezeri_sms_stored_total", w.stats.sms_stored);
  family(out, "zovezeri_sms_not_stored_total", "counter",
         "Received SMS that could not be stored (left to the line's resend).");
  sample(out, "zovezeri_sms_not_stored_total", w.stats.sms_not_stored);
  family(out, "zovezeri_repeats_dropped_total", "counter",
         "Reports answered but not stored again because they repeat one of their line's recent "
         "reports (the same number and content: a resend), by kind.");
  out += strprintf("zovezeri_repeats_dropped_total{kind=\"receive\"} %llu\n",
                   static_cast<unsigned long long>(w.stats.repeats_dropped[Stats::kRepeatReceive]));
  out += strprintf("zovezeri_repeats_dropped_total{kind=\"ussn\"} %llu\n",
                   static_cast<unsigned long long>(w.stats.repeats_dropped[Stats::kRepeatUssn]));
  family(out, "zovezeri_takeovers_total", "counter",
         "Destinations in flight at a server instance that fell silent, taken over (each may go "
         "twice).");
  sample(out, "zovezeri_takeovers_total", w.stats.takeovers);
  family(out, "zovezeri_resumed_destinations_total", "counter",
         "Open destinations of running jobs resumed from a server instance that fell silent.");
  sample(out, "zovezeri_resumed_destinations_total", w.stats.resumed_destinations);
  family(out, "zovezeri_taken_over", "gauge",
         "1 when this instance was taken over by another while it was silent (frozen, cut off) "
         "and its worker started again.");
  sample(out, "zovezeri_taken_over", w.stats.taken_over);
  family(out, "zovezeri_timeouts_deferred_total", "counter",
         "Send time-outs put off because the line's reply had arrived and was waiting to be "
         "read.");
  sample(out, "zovezeri_timeouts_deferred_total", w.stats.timeouts_deferred);
  family(out, "zovezeri_resent_after_restart_total", "counter",
         "Destinations in flight when an earlier worker stopped, sent again after the restart "
         "(each may have gone twice).");
  sample(out, "zovezeri_resent_after_restart_total", w.stats.resent_after_restart);
  family(out, "zovezeri_destination_claims_total", "counter",
         "Claims of prepared jobs' destinations by the send engine: won (this instance sends it) "
         "or lost (another instance had taken it).");
  out += strprintf("zovezeri_destination_claims_total{outcome=\"won\"} %llu\n",
                   static_cast<unsigned long long>(w.stats.claims_won));
  out += strprintf("zovezeri_destination_claims_total{outcome=\"lost\"} %llu\n",
                   static_cast<unsigned long long>(w.stats.claims_lost));
  family(out, "zovezeri_send_results_pending", "gauge",
         "Send results the database has not stored yet; they are written again until it does.");
  sample(out, "zovezeri_send_results_pending", w.pending_results.size());
  family(out, "zovezeri_background_command_resends_total", "counter",
         "Background commands sent again for want of an acknowledgement.");
  sample(out, "zovezeri_background_command_resends_total", w.stats.background_resends);
  family(out, "zovezeri_background_commands_pending", "gauge",
         "Background commands waiting for their acknowledgement.");
  sample(out, "zovezeri_background_commands_pending", w.background.size());
  family(out, "zovezeri_db_errors_total", "counter",
         "Database statements that failed (each also in the log).");
  sample(out, "zovezeri_db_errors_total", w.db.errors);
  family(out, "zovezeri_db_reconnects_total", "counter",
         "Times the database connection was made again after it was lost.");
  sample(out, "zovezeri_db_reconnects_total", w.db.reconnects);
  family(out, "zovezeri_scripts_started_total", "counter", "Outside scripts started.");
  sample(out, "zovezeri_scripts_started_total", w.scripts.started_total);
  family(out, "zovezeri_scripts_running", "gauge", "Outside scripts still running.");
  sample(out, "zovezeri_scripts_running", w.scripts.running());
  family(out, "zovezeri_scripts_queued", "gauge", "Outside scripts waiting for a free place.");
  sample(out, "zovezeri_scripts_queued", w.scripts.queued());
  family(out, "zovezeri_sms_sent_total", "counter",
         "Destinations a line reported sent (its OK with an SMS number), by send path (engine: "
         "prepared jobs; dialogue: scheduled jobs).");
  family(out, "zovezeri_sms_send_errors_total", "counter",
         "Destinations that failed for good, by send path: for the engine, after the last of "
         "at most three lines (an error reply that hands the destination to another line is "
         "not counted); for the dialogue, counted when the job ends: the numbers with an error "
         "that no line sent.");
  family(out, "zovezeri_send_resends_total", "counter",
         "Send-dialogue datagrams sent again for want of an answer, by send path.");
  const char* const paths[] = {"engine", "dialogue"};
  // Index 0 of sms_sent, sms_failed and send_resent is the engine path and 1 the dialogue path,
  // matching the order in paths.
  for (int p = 0; p < 2; ++p) {
    out += strprintf("zovezeri_sms_sent_total{path=\"%s\"} %llu\n", paths[p],
                     static_cast<unsigned long long>(w.stats.sms_sent[p]));
    out += strprintf("zovezeri_sms_send_errors_total{path=\"%s\"} %llu\n", paths[p],
                     static_cast<unsigned long long>(w.stats.sms_failed[p]));
    out += strprintf("zovezeri_send_resends_total{path=\"%s\"} %llu\n", paths[p],
                     static_cast<unsigned long long>(w.stats.send_resent[p]));
  }
  family(out, "zovezeri_send_engine_lines", "gauge",
         "Lines of the send engine, by the step of their send dialogue (idle: no destination; "
         "rest: resting after a destination given up).");
  {
    // Every state gets a sample even when no line is in it, so a count of zero is reported rather
    // than left out.
    const struct {
      int state;
      const char* name;
    } states[] = {{L_IDLE, "idle"}, {L_MSG, "msg"},   {L_PASSWORD, "password"},
                  {L_REST, "rest"}, {L_SEND, "send"}, {L_DONE, "done"}};
    for (const auto& st : states) {
      uint64_t n = 0;
      // One walk of the send-line list per state: six walks in all.
      for (const send_line* l = w.send_engine.send_line_head; l != nullptr; l = l->next) {
        // The comparison adds 1 for each line in this state.
        n += l->state == st.state;
      }
      out += strprintf("zovezeri_send_engine_lines{state=\"%s\"} %llu\n", st.name,
                       static_cast<unsigned long long>(n));
    }
  }
  family(out, "zovezeri_ussd_jobs_sent_total", "counter", "USSD jobs sent to their line.");
  sample(out, "zovezeri_ussd_jobs_sent_total", w.stats.ussd_sent);
  family(out, "zovezeri_ussd_jobs_answered_total", "counter",
         "USSD replies matched to an open job.");
  sample(out, "zovezeri_ussd_jobs_answered_total", w.stats.ussd_answered);
  family(out, "zovezeri_ussd_jobs_timed_out_total", "counter",
         "USSD jobs that got no reply within 30 s.");
  sample(out, "zovezeri_ussd_jobs_timed_out_total", w.stats.ussd_timed_out);
  family(out, "zovezeri_relays", "gauge", "Web relays open now (registered by START).");
  sample(out, "zovezeri_relays", w.relays.size());
  size_t lines = 0, online = 0, gsm_login = 0;
  // One walk of the registry gives the three line counts; alive and login are added as they stand.
  for (const ka_line* l = w.registry.kahead; l != nullptr; l = l->next) {
    ++lines;
    online += l->alive;
    gsm_login += l->login;
  }
  family(out, "zovezeri_lines", "gauge", "Lines in the registry (rows of mivo loaded).");
  sample(out, "zovezeri_lines", lines);
  family(out, "zovezeri_lines_online", "gauge",
         "Lines online: heard within the silence limit (92 s, 152 s with status reports on).");
  sample(out, "zovezeri_lines_online", online);
  family(out, "zovezeri_lines_gsm_login", "gauge", "Lines logged in to their GSM network.");
  sample(out, "zovezeri_lines_gsm_login", gsm_login);
  family(out, "zovezeri_worker_start_time_seconds", "gauge",
         "When the worker started, seconds since the epoch.");
  // The start stamp is the now given to open.
  sample(out, "zovezeri_worker_start_time_seconds", static_cast<uint64_t>(w.metrics.started()));
  family(out, "zovezeri_time_seconds", "gauge", "The worker's clock at this scrape.");
  sample(out, "zovezeri_time_seconds", static_cast<uint64_t>(now));
  return out;
}

// Builds a complete HTTP/1.0 answer with Content-Length and Connection: close, so the connection
// is closed once it is sent.
std::string http_answer(const std::string& head, Worker& w, int32_t now) {
  auto answer = [](const char* status, const std::string& type, const std::string& body) {
    return strprintf("HTTP/1.0 %s\r\nContent-Type: %s\r\nContent-Length: %zu\r\n"
                     "Connection: close\r\n\r\n",
                     status, type.c_str(), body.size()) +
           body;
  };
  const bool get = head.compare(0, 4, "GET ") == 0;
  const bool head_only = head.compare(0, 5, "HEAD ") == 0;
  // Any method other than GET or HEAD gets 405, with a body.
  if (!get && !head_only) return answer("405 Method Not Allowed", "text/plain", "GET only\n");
  // The method check guarantees a space, so find never returns npos here. For "GET /metrics
  // HTTP/1.0", path is 4, path_end is 12 and p is "/metrics".
  const size_t path = head.find(' ') + 1;
  // A query string is cut off, so "/metrics?x=1" is served too; with no terminator the path runs
  // to the end of the head.
  const size_t path_end = head.find_first_of(" \r\n?", path);
  const std::string p = head.substr(path, path_end == std::string::npos ? std::string::npos
                                                                         : path_end - path);
  // Only "/metrics" and "/" are served; everything else gets 404.
  if (p != "/metrics" && p != "/") return answer("404 Not Found", "text/plain", "not found\n");
  std::string a = answer("200 OK", "text/plain; version=0.0.4; charset=utf-8",
                         render_metrics(w, now));
  // HEAD keeps the headers, Content-Length still giving the body's size, and drops the body.
  if (head_only) a.resize(a.find("\r\n\r\n") + 4);
  return a;
}

// Closes every descriptor it holds; those still at -1 are skipped.
MetricsServer::~MetricsServer() {
  for (Conn& c : conns_) ::close(c.fd);
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (epfd_ >= 0) ::close(epfd_);
}

// Binds only 127.0.0.1. On any failure it logs, closes what it opened, leaves listen_fd_ (and
// epfd_) at -1 and returns -1.
int MetricsServer::open(int port, int phpsock, int32_t now) {
  started_ = now;
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) {
    WriteToLog("metrics: socket: %s", strerror(errno));
    return -1;
  }
  int one = 1;
  // Lets a restarted worker bind the port again while old connections linger.
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(listen_fd_, 16) != 0) {
    WriteToLog("metrics: cannot listen on 127.0.0.1:%d: %s; serving without metrics", port,
               strerror(errno));
    ::close(listen_fd_);
    listen_fd_ = -1;
    return -1;
  }
  // phpsock and the listener join one level-triggered EPOLLIN set; connections are added as they
  // are accepted.
  epfd_ = epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = phpsock;
  bool ok = epfd_ >= 0 && epoll_ctl(epfd_, EPOLL_CTL_ADD, phpsock, &ev) == 0;
  ev.data.fd = listen_fd_;
  ok = ok && epoll_ctl(epfd_, EPOLL_CTL_ADD, listen_fd_, &ev) == 0;
  if (!ok) {
    WriteToLog("metrics: epoll: %s; serving without metrics", strerror(errno));
    if (epfd_ >= 0) ::close(epfd_);
    epfd_ = -1;
    ::close(listen_fd_);
    listen_fd_ = -1;
    return -1;
  }
  // Recorded only once the set is complete.
  phpsock_ = phpsock;
  WriteToLog("metrics on 127.0.0.1:%d", port);
  return 0;
}

// The listener is non-blocking, so the loop takes every pending connection in one wake and stops
// at the first failed accept.
void MetricsServer::accept_all(int32_t now) {
  for (;;) {
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;  // EAGAIN: none left (or the peer gave up already)
    // Bounded: a further scraper takes the place of the longest idle one,
    // so connections that never ask hold no scraper out.
    if (conns_.size() >= kMaxConnections) close_longest_idle();
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    // A connection that cannot join the epoll set is closed at once and never enters conns_.
    if (epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
      ::close(fd);
      continue;
    }
    Conn c;
    c.fd = fd;
    c.since = now;
    // activity_ is a counter, not a time: a higher value marks more recent activity, and it orders
    // connections for eviction.
    c.active = ++activity_;
    conns_.push_back(std::move(c));
  }
}

// Swap-and-pop removal in constant time: the last connection moves into slot i, so callers
// removing by index must walk backwards.
void MetricsServer::close_conn(size_t i) {
  ::close(conns_[i].fd);  // closing removes it from the epoll set
  conns_[i] = std::move(conns_.back());
  conns_.pop_back();
}

// The smallest activity stamp is the least recently active connection; only called with the table
// full, so conns_ is not empty.
void MetricsServer::close_longest_idle() {
  size_t idlest = 0;
  for (size_t i = 1; i < conns_.size(); ++i) {
    if (conns_[i].active < conns_[idlest].active) idlest = i;
  }
  close_conn(idlest);
}

// Two phases: while out is empty the request is read; once an answer is built it is written.
// Setting sent past out.size() marks the connection for closing by the sweep in wait.
void MetricsServer::on_ready(Conn& c, Worker& w, int32_t now) {
  if (c.out.empty()) {
    char buf[kMaxRequest];
    // Reads at most the room left up to kMaxRequest, so in never grows beyond kMaxRequest.
    const ssize_t n = recv(c.fd, buf, kMaxRequest - c.in.size(), MSG_DONTWAIT);
    // Zero is the peer closing; EAGAIN and EINTR only mean nothing to read yet.
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
      c.sent = c.out.size() + 1;  // gone: close
      return;
    }
    if (n > 0) {
      c.in.append(buf, static_cast<size_t>(n));
      c.active = ++activity_;
    }
    // A blank line ends the head, with CRLF or bare LF.
    if (c.in.find("\r\n\r\n") != std::string::npos || c.in.find("\n\n") != std::string::npos) {
      // Any complete head is answered once, with 405 or 404 when it is not a served GET or HEAD.
      c.out = http_answer(c.in, w, now);
    } else if (c.in.size() >= kMaxRequest) {
      // A full buffer without a blank line gets 431 and is closed after sending.
      c.out = "HTTP/1.0 431 Request Header Fields Too Large\r\nConnection: close\r\n\r\n";
    } else {
      return;  // more of the request to come
    }
  }
  // The first send is tried in the same wake the answer was built in; the rest waits for EPOLLOUT.
  const ssize_t n = send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent,
                         MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n > 0) {
    c.sent += static_cast<size_t>(n);
    c.active = ++activity_;
  }
  if (n < 0 && errno != EAGAIN && errno != EINTR) {
    c.sent = c.out.size() + 1;
    return;
  }
  // With part of the answer left, the connection is watched for writability instead of input, so
  // further requests on it are not read.
  if (c.sent < c.out.size()) {
    epoll_event ev{};
    ev.events = EPOLLOUT;
    ev.data.fd = c.fd;
    epoll_ctl(epfd_, EPOLL_CTL_MOD, c.fd, &ev);
  }
}

// The events array holds one entry per connection plus phpsock and the listener.
int MetricsServer::wait(Worker& w, long seconds, long useconds) {
  epoll_event evs[kMaxConnections + 2];
  const int n =
      w.clock.wait_events(epfd_, evs, static_cast<int>(kMaxConnections + 2), seconds, useconds);
  // A failed wait is passed on as -1 without touching any connection.
  if (n < 0) return -1;
  const int32_t now = w.clock.now();
  bool datagram = false;
  for (int i = 0; i < n; ++i) {
    const int fd = evs[i].data.fd;
    // phpsock is not read here; it is only flagged so the dispatcher reads it.
    if (fd == phpsock_) {
      datagram = true;
    } else if (fd == listen_fd_) {
      accept_all(now);
    } else {
      // Connections are found by a linear search on their descriptor.
      for (Conn& c : conns_)
        if (c.fd == fd) on_ready(c, w, now);
    }
  }
  // Answered, gone, or idle too long: closed.
  for (size_t i = conns_.size(); i-- > 0;) {
    const Conn& c = conns_[i];
    const bool done = !c.out.empty() && c.sent >= c.out.size();
    // Closed when fully sent, marked gone, open longer than kIdleSeconds since accept (since is
    // never refreshed), or when the clock went backwards.
    if (done || c.sent > c.out.size() || now - c.since > kIdleSeconds || now < c.since)
      close_conn(i);
  }
  // 1 only for a ready datagram, 0 when only scrapers or the time-out woke the wait.
  return datagram ? 1 : 0;
}

}  // namespace zovezeri
