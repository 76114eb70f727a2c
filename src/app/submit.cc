/*
 * Checks a send job, writes its rows and wakes the server instances with a CRON2 datagram.
 * write_job runs check_job, checks the chosen line, then inserts one message row and the sends
 * rows inside a transaction. instances_to_tell reads the live heartbeat rows for the addresses to
 * wake, and tell_cron2 sends to them and counts the replies. line_by_name turns a line name into
 * the id a Job carries.
 */
#include "app/submit.h"

#include <arpa/inet.h>
#include <mysqld_error.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "base/text.h"

namespace zovezeri::app {

// The '+' counts toward kMaxNumber and needs digits after it: '+' alone gets through the loop but
// fails the last test, while '+3579' passes.
bool valid_number(std::string_view n) {
  if (n.empty() || n.size() > kMaxNumber) return false;
  for (size_t i = n[0] == '+' ? 1 : 0; i < n.size(); ++i)
    if (n[i] < '0' || n[i] > '9') return false;
  return n != "+";
}

// The checks run in this order and the first failure is returned, so a job with an empty text and
// no numbers is refused on "text".
std::optional<Refusal> check_job(const Job& job) {
  if (job.text.empty()) return Refusal{"text", "the text is empty"};
  if (!utf8_valid(job.text)) return Refusal{"text", "the text is not UTF-8"};
  if (job.text.size() > kMaxTextBytes)
    return Refusal{"text", strprintf("the text has %zu bytes; a send job carries at most %zu (one "
                                     "MSG datagram)",
                                     job.text.size(), kMaxTextBytes)};
  if (job.numbers.empty()) return Refusal{"to", "no number"};
  if (job.numbers.size() > kMaxDestinations)
    return Refusal{
        "to", strprintf("more than %zu numbers; split them over several jobs", kMaxDestinations)};
  for (size_t i = 0; i < job.numbers.size(); ++i) {
    if (!valid_number(job.numbers[i]))
      return Refusal{strprintf("to[%zu]", i),
                     "not a number: '" + loggable(job.numbers[i]) +
                         "' (digits with an optional leading +, at most 64)"};
  }
  if (job.provider < 0) return Refusal{"provider", "a provider is 0 (any) or more"};
  if (job.line < 0) return Refusal{"line", "no such line"};
  return std::nullopt;
}

int64_t line_by_name(MYSQL* db, std::string_view name, std::string* why) {
  Table t;
  if (!query(db,
             "select id from mivo where cast(name as binary)='" + escape(db, name) +
                 "' order by id limit 1",
             &t, why))
    return -1;
  // The binary cast makes the name match byte for byte; of several lines with one name, the lowest
  // id wins.
  return t.empty() ? 0 : atoll(t[0][0].c_str());
}

Written write_job(MYSQL* db, const Job& job, bool want_ids, bool in_transaction) {
  Written w;
  if (auto refusal = check_job(job)) {
    w.result = Written::kRefused;
    w.refusal = std::move(*refusal);
    return w;
  }
  std::string why;
  Table t;
  // A line of 0 means any line and skips the lookup; a positive id must have a row in mivo, or the
  // job is refused on "line".
  if (job.line > 0) {
    if (!query(db, "select alive from mivo where id=" + std::to_string(job.line), &t, &why)) {
      w.db_error = why;
      return w;
    }
    if (t.empty()) {
      w.result = Written::kRefused;
      w.refusal = {"line", "no line " + std::to_string(job.line) + " in mivo"};
      return w;
    }
  }
  // The owner and the due time go into columns the web interface does not
  // see; a job without them leaves them out, as an older schema has none.
  std::string cols = "userid,type,msg,crontime,stoptime,`over`,time,prov,mivoid,total";
  std::string vals = "0,100,'" + escape(db, job.text) + "',0,0,0," +
                     (job.due > 0 ? "from_unixtime(" + std::to_string(job.due) + ")" : "now()") +
                     ",'" + std::to_string(job.provider) + "'," + std::to_string(job.line) + ",1";
  if (job.owner_key > 0) {
    cols += ",api_key";
    vals += "," + std::to_string(job.owner_key);
  }
  if (job.due > 0) {
    cols += ",due";
    vals += "," + std::to_string(job.due);
  }
  // With in_transaction the caller's transaction is used, and no start, commit or rollback is
  // issued here; mysql_insert_id gives the message id that every sends row points to.
  bool ok = (in_transaction || query(db, "start transaction", nullptr, &why)) &&
            query(db, "insert into message (" + cols + ") values (" + vals + ")", nullptr, &why);
  if (ok) w.job = static_cast<int64_t>(mysql_insert_id(db));
  const std::string prefix = "(" + std::to_string(w.job) + ",0,'";
  const std::string suffix = "'," + std::to_string(job.provider) + ",0,1)";
  // Numbers go in at most 1000 rows per insert: 2,500 numbers make three statements of 1000, 1000
  // and 500, and the first failing batch ends the loop.
  for (size_t i = 0; ok && i < job.numbers.size(); i += 1000) {
    std::string sql = "insert into sends (messageid,userid,telnum,provider,mivoid,total) values ";
    for (size_t k = i; k < std::min(job.numbers.size(), i + 1000); ++k) {
      if (k > i) sql += ',';
      sql += prefix;
      sql += escape(db, job.numbers[k]);
      sql += suffix;
    }
    ok = query(db, sql, nullptr, &why);
  }
  // The ids are read inside the same transaction, by this job's message id.
  if (ok && want_ids) {
    t.clear();
    ok = query(db, "select id from sends where messageid=" + std::to_string(w.job) + " order by id",
               &t, &why);
    w.destinations.reserve(t.size());
    for (const auto& r : t) w.destinations.push_back(atoll(r[0].c_str()));
  }
  if (ok && !in_transaction) ok = query(db, "commit", nullptr, &why);
  // On any failure the result is kDbError with job 0 and no destinations, even when the message
  // row was already inserted, so a caller never holds an id of a half-written job.
  if (!ok) {
    if (!in_transaction) mysql_query(db, "rollback");
    w.db_error = why;
    w.job = 0;
    w.destinations.clear();
    return w;
  }
  w.result = Written::kWritten;
  return w;
}

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

namespace {

// "host:port" with a dotted IPv4 address; false for anything else.
bool parse_address(std::string_view text, sockaddr_in* out) {
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || text.size() - colon > 6) return false;
  const std::string host(text.substr(0, colon));
  int port = 0;
  for (char c : text.substr(colon + 1)) {
    if (c < '0' || c > '9') return false;
    port = port * 10 + (c - '0');
  }
  if (port < 1 || port > 65535) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) return false;
  *out = a;
  return true;
}

bool same(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

}  // namespace

std::vector<sockaddr_in> instances_to_tell(MYSQL* db, const sockaddr_in& server) {
  std::vector<sockaddr_in> out{server};
  Table t;
  std::string why;
  // An older schema (no table, no address column) has one instance.
  if (!query(db,
             "select addr from heartbeat where taken=0 and beat>=unix_timestamp()-" +
                 std::to_string(kLiveInstanceSeconds) + " order by name",
             &t, &why) ||
      t.size() < 2)
    return out;
  // This point is reached only with two or more live rows (taken=0 and a beat within
  // kLiveInstanceSeconds); a failed query or fewer rows keeps just `server`.
  out.clear();
  bool unknown = false;  // an instance that wrote no address of its own
  // Each address is kept once, in name order. A row whose address does not parse means a live
  // instance known only as `server`, which is then added once.
  for (const auto& r : t) {
    sockaddr_in a{};
    if (!parse_address(r[0], &a)) {
      unknown = true;
      continue;
    }
    if (std::none_of(out.begin(), out.end(), [&](const sockaddr_in& b) { return same(a, b); }))
      out.push_back(a);
  }
  if (unknown &&
      std::none_of(out.begin(), out.end(), [&](const sockaddr_in& b) { return same(server, b); }))
    out.push_back(server);
  return out;
}

size_t tell_cron2(const std::vector<sockaddr_in>& to, int timeout_ms) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  // Every datagram goes out before any reply is read, so the instances wake at about the same
  // moment and one deadline covers them all.
  std::vector<bool> answered(to.size(), false);
  for (const sockaddr_in& a : to)
    sendto(fd, "CRON2", 5, 0, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  size_t n = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (n < to.size()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    // The wait is taken again from the deadline on each pass, so replies and interruptions never
    // stretch the total past timeout_ms.
    const int r = poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    char buf[64];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t got = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (got < 0) continue;  // a port with no server (ICMP), or an interruption
    // A reply counts once for each listed address it comes from; a repeated reply or one from an
    // unlisted sender leaves n unchanged, and its bytes are not read.
    for (size_t i = 0; i < to.size(); ++i) {
      if (!answered[i] && same(to[i], from)) {
        answered[i] = true;
        ++n;
      }
    }
  }
  close(fd);
  return n;
}

}  // namespace zovezeri::app
