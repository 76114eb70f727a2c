// zovezeri_ctl: the operator's command tool.
//
//   zovezeri_ctl [options] COMMAND [ARGS]   send a web interface's command, print the reply
//   zovezeri_ctl [options] ping             a REMAIN probe: is the server serving?
//   zovezeri_ctl [options] send TEXT NUMBER...   queue a prepared SMS job, print its id
//   zovezeri_ctl [options] job ID [--wait]  a job's destinations: sent, delivered, failed, pending
//   zovezeri_ctl [options] received         received SMS, oldest first
//   zovezeri_ctl [options] status           the server's answer and the fleet's state
//   zovezeri_ctl [options] hooks [resend ID]  web-hook events given up; send one again
//   zovezeri_ctl [options] key add|list|revoke   the HTTP API's keys
//
// The server's UDP port and the database come from the web interface's
// settings file, as the server reads them. Exit status: 0 done (for `job`:
// every destination sent), 1 usage, settings or database error, 2 the
// server does not answer, 3 the job ended with destinations not sent, 4 the
// job is still open.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <mysql.h>
#include <mysqld_error.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/config.h"
#include "base/datagram.h"
#include "app/keys.h"
#include "app/submit.h"
#include "base/text.h"
#include "core/readiness.h"
#include "hooks/webhook_store.h"

namespace {

using zovezeri::Config;

const char* kUsage =
    "Usage: zovezeri_ctl [-c FILE] [-H HOST] [-p PORT] [-t SECONDS] [--json] COMMAND [ARGS]\n"
    "  or:  zovezeri_ctl --version | --help\n"
    "\n"
    "The command tool of the zovezeri SMS server: sends the web interface's commands\n"
    "and prints the reply, queues and follows SMS jobs, lists received SMS and shows\n"
    "the fleet's state from the database.\n"
    "\n"
    "Commands sent to the server (the reply is printed):\n"
    "  mivo          reload the line registry\n"
    "  CRON          run the message scheduler now\n"
    "  CRON2         reload the send engine and run the scheduler\n"
    "  AUTO_SEND     reload the automatic-send settings\n"
    "  report_init   reload the report settings\n"
    "  recharge      reload the USSD and recharge plans\n"
    "  SYSTEM_SAVE   reload the status-report switch and web-hook settings\n"
    "  START JOB HOST PORT   register a relay for a send job\n"
    "  ping          a REMAIN probe: answered when the server serves (a server on\n"
    "                this machine that waits for its database says so)\n"
    "SMS jobs:\n"
    "  send [--provider N] [--line ID] TEXT NUMBER...\n"
    "                queue TEXT to the NUMBERs as the web interface does (a type-100\n"
    "                job), tell the server (CRON2) and print the job's id; NUMBER\n"
    "                is digits with an optional leading +; '-' in place of the\n"
    "                numbers reads one number per line from standard input.\n"
    "                --provider: only lines of that provider (default 0: any);\n"
    "                --line: only the line with that id in mivo\n"
    "  job ID [--wait]\n"
    "                the job's destinations sent (and of those, delivered: a\n"
    "                delivery report came), failed (the first 20, with their error\n"
    "                numbers) and pending; --wait prints progress once a second\n"
    "                while it changes, until the job ends\n"
    "Received SMS:\n"
    "  received [--after ID] [--limit N] [--line NAME]\n"
    "                the received SMS, oldest first: id, time, line, sender and the\n"
    "                text exactly as stored. --after: only those with a higher id;\n"
    "                --limit: at most N (default 50, at most 10000); --line: only\n"
    "                those of the line named NAME\n"
    "API keys (for zovezeri-api):\n"
    "  key add NAME [--scope LIST]\n"
    "                make a key named NAME and print it, once: the database keeps\n"
    "                only its hash. LIST: send (queue jobs), read (follow jobs,\n"
    "                received SMS, lines), admin (both, and every key's jobs),\n"
    "                smpp (bind to the SMPP server: its SMPP password is printed\n"
    "                on a second line, once; the name at most 15 bytes), mo\n"
    "                (received SMS to its SMPP binds); default send,read\n"
    "  key list      the keys: name, scopes, when made, when revoked\n"
    "  key revoke NAME\n"
    "                the key stops working (within a second)\n"
    "Fleet:\n"
    "  status [--summary]\n"
    "                whether the server answers and its uptime, the server instances\n"
    "                sharing the database (heartbeat age, lines held), lines online\n"
    "                and offline, open jobs, USSD jobs of the last hour; --summary:\n"
    "                the counts in one block, without the list of lines\n"
    "\n"
    "Web-hooks (with $webhooks='native'):\n"
    "  hooks         the events given up after every attempt failed for\n"
    "                $webhookmaxage hours: id, URL kind, attempts, last answer\n"
    "  hooks resend ID\n"
    "                send that given-up event again (due at once, a new maximum age)\n"
    "\n"
    "Options:\n"
    "  -c FILE     settings file: $mivocronport, $metricsport and the database\n"
    "              ($dbhost, $dbuser, $dbpw, $dbname); default inc/config.inc.php\n"
    "              when the current folder has one, else /etc/zovezeri/config.inc.php\n"
    "  -H HOST     the server's host name or IPv4 address (default 127.0.0.1); the\n"
    "              server serves commands only from loopback and $webhosts\n"
    "  -p PORT     the server's UDP port (default: from the settings file)\n"
    "  -t SECONDS  how long to wait for a reply (default 6)\n"
    "  --json      ping, send, job, received, key and status as one JSON object,\n"
    "              hooks as a JSON array;\n"
    "              errors too, as {\"error\":...} on standard output\n"
    "  --          ends the options (for a TEXT that begins with '-')\n"
    "  --help      print this text\n"
    "  --version   print the version\n"
    "\n"
    "Exit status:\n"
    "  0  done (job: every destination sent)\n"
    "  1  a usage, settings or database error\n"
    "  2  the server does not answer\n"
    "  3  the job ended with destinations not sent\n"
    "  4  the job is still open\n";

const char* const kCommands[] = {"mivo",        "CRON",     "CRON2",      "AUTO_SEND",
                                 "report_init", "recharge", "SYSTEM_SAVE"};

enum Exit { kDone = 0, kFailed = 1, kNoAnswer = 2, kJobNotSent = 3, kJobOpen = 4 };

// `received` lists at most this many SMS at once (--limit).
constexpr int kMaxReceivedListed = 10000;
// The longest line name (the width of `mivo.name` and `receive.mivoname`).
constexpr size_t kMaxLineName = 64;

using zovezeri::app::kMaxDestinations;
// The longest line of numbers `send -` reads from standard input (a number
// with blanks around it).
constexpr size_t kMaxInputLine = 256;

struct Options {
  std::string cfgfile;
  bool cfg_given = false;
  std::string host = "127.0.0.1";
  int port = 0;
  bool port_given = false;
  int timeout = 6;  // a loaded server takes 2-3 s to answer REMAIN
  bool json = false;
  int provider = -1;  // send: -1 not given
  int line = -1;      // send: the line's id in mivo; -1 not given
  std::optional<std::string> line_arg;  // --line as given: an id (send), a name (received)
  bool wait = false;     // job
  bool summary = false;  // status
  long after = 0;        // received: ids above this one
  int limit = 50;        // received: at most this many
  bool after_given = false, limit_given = false;
  std::optional<std::string> scope;  // key add
  std::vector<std::string> words;
};

bool g_json = false;
// Said once, when the defaults are first used: no settings file was found.
std::string g_settings_note;

void settings_note() {
  if (!g_settings_note.empty() && !g_json)
    fprintf(stderr, "zovezeri_ctl: %s\n", g_settings_note.c_str());
  g_settings_note.clear();
}

// A JSON string: quotes, backslashes and control characters escaped, UTF-8
// passed as it is; a byte that begins no valid UTF-8 character becomes
// U+FFFD, so the document stays valid whatever a text holds.
std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += zovezeri::strprintf("\\u%04x", c);
    } else if (c >= 0x80) {
      const size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
      const std::string_view seq = std::string_view(s).substr(i, n);
      if (n > 1 && seq.size() == n && zovezeri::utf8_valid(seq)) {
        out += seq;
        i += n;
        continue;
      }
      out += "\\ufffd";
    } else {
      out += static_cast<char>(c);
    }
    ++i;
  }
  return out + "\"";
}

// An error: one line on standard error, or with --json one object on
// standard output. Returns `code`.
int fail(int code, const std::string& what) {
  if (g_json) {
    printf("{\"error\":%s,\"exit\":%d}\n", json_string(what).c_str(), code);
  } else {
    fprintf(stderr, "zovezeri_ctl: %s\n", what.c_str());
  }
  return code;
}

int usage_error(const std::string& what) {
  return fail(kFailed, what + " (zovezeri_ctl --help lists the commands and options)");
}

// A whole decimal in [min, INT32_MAX], or none.
std::optional<int> parse_number(const std::string& s, int min) {
  if (s.empty() || s.size() > 10) return std::nullopt;
  long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v < min || v > INT32_MAX) return std::nullopt;
  return static_cast<int>(v);
}

// ---- the server over UDP ----

struct Server {
  std::string where;  // "host:port" as the operator named it, with the address
  sockaddr_in addr{};
};

// Resolves -H (a name or a dotted address) to an IPv4 address.
bool resolve(const Options& o, Server* s, std::string* why) {
  if (!o.port_given) settings_note();
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  const int rc = getaddrinfo(o.host.c_str(), nullptr, &hints, &res);
  if (rc != 0 || res == nullptr) {
    *why = "cannot resolve " + o.host + ": " + gai_strerror(rc);
    return false;
  }
  s->addr = *reinterpret_cast<sockaddr_in*>(res->ai_addr);
  freeaddrinfo(res);
  s->addr.sin_port = htons(static_cast<uint16_t>(o.port));
  char ip[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &s->addr.sin_addr, ip, sizeof ip);
  s->where = o.host + ":" + std::to_string(o.port);
  if (o.host != ip) s->where += std::string(" (") + ip + ")";
  return true;
}

bool is_loopback(const sockaddr_in& a) { return (ntohl(a.sin_addr.s_addr) >> 24) == 127; }

// An address of this machine: loopback, or one that a socket can be bound to.
bool is_this_machine(const sockaddr_in& a) {
  if (is_loopback(a)) return true;
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in own = a;
  own.sin_port = 0;
  const bool ok = bind(fd, reinterpret_cast<const sockaddr*>(&own), sizeof own) == 0;
  close(fd);
  return ok;
}

// "REMAIN": a gateway's report, answered from anywhere; anything else sent
// here is a web command, served only from loopback and $webhosts.
constexpr const char* kProbe = "REMAIN:0;zovezeri_ctl";

struct Exchange {
  int code = kDone;   // kDone with `reply`, else kNoAnswer or kFailed with `error`
  std::string reply;
  std::string error;
};

// Sends `text` to the server and waits for the first reply. The socket is
// connected: only the server's reply is taken, and a closed port shows at
// once as ECONNREFUSED (the ICMP port-unreachable) instead of as a
// time-out. A server on this machine that does not serve yet (it waits for
// its database) says why at once, through its status socket.
Exchange exchange(const Options& o, const Server& s, const std::string& text) {
  Exchange x;
  const bool here = is_this_machine(s.addr);
  if (here) {
    if (const auto waiting = zovezeri::ask_status(ntohs(s.addr.sin_port), 500)) {
      x.code = kNoAnswer;
      x.error = "the server on " + s.where + " does not serve yet: " + *waiting;
      return x;
    }
  }
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    x.code = kFailed;
    x.error = std::string("socket: ") + strerror(errno);
    return x;
  }
  auto refused = [&](int err) {
    x.code = kNoAnswer;
    if (err == ECONNREFUSED) {
      x.error = "no server on " + s.where + ": " + strerror(err) +
                " (nothing listens on that UDP port; is the server running?)";
    } else {
      x.error = "cannot reach " + s.where + ": " + strerror(err);
    }
  };
  if (connect(fd, reinterpret_cast<const sockaddr*>(&s.addr), sizeof s.addr) != 0 ||
      send(fd, text.data(), text.size(), 0) < 0) {
    refused(errno);
    close(fd);
    return x;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(o.timeout);
  char buf[zovezeri::kDatagramBytes + 1];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    pollfd p{fd, POLLIN, 0};
    const int r = left > 0 ? poll(&p, 1, static_cast<int>(left)) : 0;
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      x.code = kNoAnswer;
      // Loopback is always served, and REMAIN from anywhere: only a web
      // command from another address may be refused for want of $webhosts.
      const char* hint =
          is_loopback(s.addr) || text == kProbe
              ? (here ? "the process that holds the port does not answer: a server busy, stopped "
                        "or starting; its log says more"
                      : "a server that is starting (waiting for its database) does not answer "
                        "either; its log says more")
              : "is this host in the server's $webhosts? a server that is starting does not "
                "answer either";
      x.error = "no reply from " + s.where + " within " + std::to_string(o.timeout) + " s (" +
                hint + ")";
      break;
    }
    const ssize_t n = recv(fd, buf, sizeof buf - 1, 0);
    if (n >= 0) {
      x.reply.assign(buf, static_cast<size_t>(n));
      break;
    }
    if (errno == EINTR || errno == EAGAIN) continue;
    refused(errno);
    break;
  }
  close(fd);
  return x;
}

// Sends a command and prints the reply.
int send_command(const Options& o, const std::string& text) {
  Server s;
  std::string why;
  if (!resolve(o, &s, &why)) return fail(kFailed, why);
  Exchange x = exchange(o, s, text);
  if (x.code != kDone) return fail(x.code, x.error);
  if (o.json) {
    printf("{\"address\":%s,\"answers\":true,\"reply\":%s}\n", json_string(s.where).c_str(),
           json_string(x.reply).c_str());
  } else {
    printf("%s\n", x.reply.c_str());
  }
  return kDone;
}

// ---- the worker's uptime ----

// From the metrics page (served on the server's 127.0.0.1 only): its time
// minus the worker's start time, both by the server's clock.
std::optional<long> uptime_from_metrics(int port, int timeout_s) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  auto wait_for = [&](short events) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    pollfd p{fd, events, 0};
    return left > 0 && poll(&p, 1, static_cast<int>(left)) > 0;
  };
  std::string page;
  int err = 0;
  socklen_t len = sizeof err;
  const char req[] = "GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  if ((connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 || errno == EINPROGRESS) &&
      wait_for(POLLOUT) && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0 &&
      send(fd, req, sizeof req - 1, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof req - 1)) {
    char buf[4096];
    while (page.size() < (1 << 20) && wait_for(POLLIN)) {
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      page.append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  auto value = [&](const char* name) -> std::optional<double> {
    const std::string key = std::string("\n") + name + " ";
    const size_t at = page.find(key);
    if (at == std::string::npos) return std::nullopt;
    char* end = nullptr;
    const double v = strtod(page.c_str() + at + key.size(), &end);
    if (end == page.c_str() + at + key.size()) return std::nullopt;
    return v;
  };
  const auto start = value("zovezeri_worker_start_time_seconds");
  if (!start || *start <= 0) return std::nullopt;
  const double now = value("zovezeri_time_seconds").value_or(static_cast<double>(time(nullptr)));
  return std::max(0L, static_cast<long>(now - *start));
}

// From this machine's process table: the zovezeri process that holds the
// UDP port is the worker; its age is its uptime. Needs the right to read the
// worker's descriptors (the same user, or root).
std::optional<long> uptime_from_proc(int port) {
  std::ifstream udp("/proc/net/udp");
  std::string line, inode;
  std::getline(udp, line);  // the heading
  while (std::getline(udp, line) && inode.empty()) {
    std::istringstream f(line);
    std::string sl, local, remote, st, queues, timer, retr, uid, timeout, ino;
    if (!(f >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> ino))
      continue;
    const size_t colon = local.find(':');
    if (colon == std::string::npos) continue;
    if (strtol(local.c_str() + colon + 1, nullptr, 16) == port && ino != "0") inode = ino;
  }
  if (inode.empty()) return std::nullopt;
  const std::string target = "socket:[" + inode + "]";
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return std::nullopt;
  std::optional<long> found;
  while (dirent* e = readdir(proc)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    const std::string dir = std::string("/proc/") + e->d_name;
    DIR* fds = opendir((dir + "/fd").c_str());
    if (fds == nullptr) continue;
    bool holds = false;
    while (dirent* f = readdir(fds)) {
      char link[64];
      const ssize_t n = readlink((dir + "/fd/" + f->d_name).c_str(), link, sizeof link);
      if (n > 0 && target.compare(0, std::string::npos, link, static_cast<size_t>(n)) == 0) {
        holds = true;
        break;
      }
    }
    closedir(fds);
    if (!holds) continue;
    std::ifstream stat_file(dir + "/stat");
    std::string stat;
    std::getline(stat_file, stat);
    const size_t open = stat.find('('), close_at = stat.rfind(')');
    if (open == std::string::npos || close_at == std::string::npos) break;
    if (stat.substr(open + 1, close_at - open - 1) != "zovezeri") break;
    // Fields after the name: state is field 3, the start time (in clock
    // ticks after boot) field 22.
    std::istringstream rest(stat.substr(close_at + 2));
    std::string v;
    for (int field = 3; field <= 22 && (rest >> v); ++field) {
    }
    double boot_uptime = 0;
    std::ifstream("/proc/uptime") >> boot_uptime;
    const double started = strtod(v.c_str(), nullptr) / static_cast<double>(sysconf(_SC_CLK_TCK));
    if (boot_uptime > 0) found = std::max(0L, static_cast<long>(boot_uptime - started));
    break;
  }
  closedir(proc);
  return found;
}

std::string duration_text(long s) {
  if (s < 60) return zovezeri::strprintf("%ld s", s);
  if (s < 3600) return zovezeri::strprintf("%ld min %ld s", s / 60, s % 60);
  if (s < 86400) return zovezeri::strprintf("%ld h %ld min", s / 3600, s % 3600 / 60);
  return zovezeri::strprintf("%ld d %ld h", s / 86400, s % 86400 / 3600);
}

// ---- the database ----

using zovezeri::app::escape;
using zovezeri::app::query;
using zovezeri::app::Table;

MYSQL* connect_db(const Options& o, const Config& cfg, std::string* why) {
  settings_note();
  return zovezeri::app::connect_database(cfg, static_cast<unsigned>(o.timeout), why);
}

// Characters, not bytes, so that columns of UTF-8 names stay aligned.
size_t width(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// One line of printable text: control characters of database texts become
// blanks, long texts are cut between characters.
std::string cell(const std::string& s, size_t max = 40) {
  std::string t(zovezeri::utf8_cut(s, max));
  for (char& c : t)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  return t.size() < s.size() ? t + "..." : t;
}

void print_table(const char* title, const std::vector<std::string>& head, const Table& rows) {
  printf("%s (%zu)\n", title, rows.size());
  if (rows.empty()) return;
  std::vector<size_t> w(head.size());
  for (size_t i = 0; i < head.size(); ++i) w[i] = width(head[i]);
  Table shown;
  for (const auto& r : rows) {
    std::vector<std::string> s;
    for (size_t i = 0; i < head.size(); ++i) {
      s.push_back(cell(r[i]));
      w[i] = std::max(w[i], width(s.back()));
    }
    shown.push_back(std::move(s));
  }
  auto line = [&](const std::vector<std::string>& r) {
    std::string out = " ";
    for (size_t i = 0; i < r.size(); ++i) {
      out += " " + r[i];
      if (i + 1 < r.size()) out.append(w[i] - width(r[i]) + 1, ' ');
    }
    printf("%s\n", out.c_str());
  };
  line(head);
  for (const auto& r : shown) line(r);
}

// Columns named in `keys`; a key ending in '#' is a number (NULL: null).
std::string json_rows(const std::vector<std::string>& keys, const Table& rows) {
  std::string out = "[";
  for (size_t r = 0; r < rows.size(); ++r) {
    out += r ? ",{" : "{";
    for (size_t i = 0; i < keys.size(); ++i) {
      std::string k = keys[i];
      const bool number = !k.empty() && k.back() == '#';
      if (number) k.pop_back();
      const std::string& v = rows[r][i];
      out += (i ? "," : "") + json_string(k) + ":" +
             (number ? (v.empty() ? "null" : v) : json_string(v));
    }
    out += "}";
  }
  return out + "]";
}

// ---- status ----

// The server's part of `status --json`: where, whether it answered, its
// worker's uptime, and why it did not answer.
std::string server_json(const Server& s, const Exchange& x, const std::optional<long>& uptime) {
  std::string server = "{\"address\":" + json_string(s.where) +
                       ",\"answers\":" + (x.code == kDone ? "true" : "false");
  server += ",\"uptime_seconds\":" + (uptime ? std::to_string(*uptime) : std::string("null"));
  if (x.code != kDone) server += ",\"error\":" + json_string(x.error);
  return server + "}";
}

// `status --summary`: the counts in one block, for a fleet of any size.
void print_summary(const Options& o, const std::string& server_line, const Server& s,
                   const Exchange& x, const std::optional<long>& uptime, const Table& lines,
                   const Table& jobs, const Table& ussd, const Table& instances,
                   const std::string& no_instances) {
  long online = 0, gsm_login = 0;
  for (const auto& l : lines) {
    online += l[2] == "online";
    gsm_login += l[2] == "online" && l[5] == "LOGIN";
  }
  const long offline = static_cast<long>(lines.size()) - online;
  long destinations = 0, sent = 0, failed = 0, pending = 0;
  for (const auto& j : jobs) {
    destinations += atol(j[4].c_str());
    sent += atol(j[5].c_str());
    failed += atol(j[6].c_str());
    pending += atol(j[7].c_str());
  }
  long answered = 0, ussd_failed = 0, ussd_sent = 0;
  for (const auto& u : ussd) {
    answered += u[5] == "answered";
    ussd_failed += u[5] == "failed";
    ussd_sent += u[5] == "sent";
  }
  if (o.json) {
    const std::string server = server_json(s, x, uptime);
    printf("{\"server\":%s,\"lines_online\":%ld,\"lines_offline\":%ld,\"lines_gsm_login\":%ld,"
           "\"open_jobs_count\":%zu,\"open_jobs_destinations\":{\"destinations\":%ld,"
           "\"sent\":%ld,\"failed\":%ld,\"pending\":%ld},\"ussd_last_hour_count\":{"
           "\"answered\":%ld,\"failed\":%ld,\"sent\":%ld},\"instances\":%s}\n",
           server.c_str(), online, offline, gsm_login, jobs.size(), destinations, sent, failed,
           pending, answered, ussd_failed, ussd_sent,
           json_rows({"name", "heartbeat_age_seconds#", "lines#"}, instances).c_str());
    return;
  }
  printf("%s; lines %ld online, %ld offline; %zu open jobs\n", server_line.c_str(), online,
         offline, jobs.size());
  if (!no_instances.empty()) {
    printf("instances: not recorded (an older schema, without %s)\n", no_instances.c_str());
  } else {
    // A few by name; a long list of names ends in a count.
    constexpr size_t kNamed = 10;
    std::string named;
    for (size_t i = 0; i < std::min(instances.size(), kNamed); ++i) {
      const auto& in = instances[i];
      const long age = atol(in[1].c_str());
      named += zovezeri::strprintf("%s%s (%ld s %s, %s line%s)", i ? ", " : "",
                                   cell(in[0], kMaxLineName).c_str(), age >= 0 ? age : -age,
                                   age >= 0 ? "ago" : "ahead", in[2].c_str(),
                                   in[2] == "1" ? "" : "s");
    }
    if (instances.size() > kNamed)
      named += zovezeri::strprintf(" and %zu more", instances.size() - kNamed);
    printf("instances: %zu%s%s\n", instances.size(), instances.empty() ? "" : ": ",
           named.c_str());
  }
  printf("lines: %zu in all, %ld online (%ld logged in to GSM), %ld offline\n", lines.size(),
         online, gsm_login, offline);
  printf("open jobs: %zu, %ld destination%s: %ld sent, %ld failed, %ld pending\n", jobs.size(),
         destinations, destinations == 1 ? "" : "s", sent, failed, pending);
  printf("USSD jobs of the last hour: %zu: %ld answered, %ld failed, %ld not answered yet\n",
         ussd.size(), answered, ussd_failed, ussd_sent);
}

int status(const Options& o, const Config& cfg) {
  // The server first: a REMAIN round trip, then its worker's uptime.
  Server s;
  std::string why;
  if (!resolve(o, &s, &why)) return fail(kFailed, why);
  const Exchange x = exchange(o, s, kProbe);
  std::optional<long> uptime;
  if (x.code == kDone && is_loopback(s.addr)) {
    if (cfg.metricsport > 0) uptime = uptime_from_metrics(cfg.metricsport, o.timeout);
    if (!uptime) uptime = uptime_from_proc(o.port);
  }
  std::string server_line = "server " + s.where;
  if (x.code == kDone) {
    server_line += " answers (REMAIN), ";
    server_line += uptime ? "worker up " + duration_text(*uptime) : "uptime unknown";
  } else {
    server_line += " does not answer: " + x.error;
  }

  MYSQL* db = connect_db(o, cfg, &why);
  if (db == nullptr) {
    if (!g_json) printf("%s; lines and jobs unknown\n", server_line.c_str());
    return fail(kFailed, why);
  }
  Table lines, jobs, ussd;
  // `alive` is set by each keepalive and cleared by the silence check.
  const bool ok =
      query(db,
            "select id,name,if(alive<>0,'online','offline'),"
            "ifnull(date_format(keepalive_time,'%Y-%m-%d %H:%i:%s'),''),`signal`,gsm_status,"
            "bal from mivo order by alive<>0 desc,id",
            &lines, &why) &&
      // Open jobs: `over` 0 queued, 1 sending. A destination is sent
      // (`over`=1), failed (an error number) or pending.
      query(db,
            "select m.id,m.type,m.`over`,ifnull(date_format(m.time,'%Y-%m-%d %H:%i:%s'),''),"
            "count(s.id),ifnull(sum(s.`over`=1),0),"
            "ifnull(sum(s.`over`=0 and s.error_no is not null),0),"
            "ifnull(sum(s.`over`=0 and s.error_no is null),0) "
            "from message m left join sends s on s.messageid=m.id "
            "where m.`over`<2 group by m.id order by m.id",
            &jobs, &why) &&
      query(db,
            "select id,date_format(INSERTTIME,'%Y-%m-%d %H:%i:%s'),TERMID,type,USSD_MSG,"
            "if(ERROR_MSG<>'','failed',if(USSD_RETURN<>'','answered','sent')),"
            "if(ERROR_MSG<>'',ERROR_MSG,USSD_RETURN) from USSD "
            "where INSERTTIME>=now()-interval 1 hour order by id",
            &ussd, &why);
  // The server instances sharing this database: each writes its clock to
  // its heartbeat row every few seconds, and holds the lines whose latest
  // keepalive it took. A database of an older schema has neither the
  // table nor the column: no instances are shown then.
  Table beats;
  std::string no_instances;  // why there are none to show: an older schema
  if (ok && !query(db,
                   "select h.name,unix_timestamp()-h.beat,(select count(*) from mivo m where "
                   "m.instance=h.name "
                   "and m.alive<>0) from heartbeat h order by h.name",
                   &beats, &why)) {
    const unsigned err = mysql_errno(db);
    if (err != ER_NO_SUCH_TABLE && err != ER_BAD_FIELD_ERROR) {
      mysql_close(db);
      if (!g_json) printf("%s; lines and jobs unknown\n", server_line.c_str());
      return fail(kFailed, why);
    }
    no_instances = err == ER_NO_SUCH_TABLE ? "the heartbeat table" : "the instance column of mivo";
    beats.clear();
  }
  mysql_close(db);
  if (!ok) {
    if (!g_json) printf("%s; lines and jobs unknown\n", server_line.c_str());
    return fail(kFailed, why);
  }
  // The heartbeat's age by the database's clock, which also stamps every
  // beat: an instance's own clock, right or wrong, plays no part.
  Table instances;
  for (const auto& b : beats) instances.push_back({b[0], b[1], b[2]});
  size_t online = 0;
  for (const auto& l : lines) online += l[2] == "online";
  const int code = x.code == kDone ? kDone : kNoAnswer;
  if (o.summary) {
    print_summary(o, server_line, s, x, uptime, lines, jobs, ussd, instances, no_instances);
    return code;
  }

  if (o.json) {
    const std::string server = server_json(s, x, uptime);
    printf("{\"server\":%s,\"lines_online\":%zu,\"lines_offline\":%zu,\"open_jobs_count\":%zu,"
           "\"lines\":%s,\"open_jobs\":%s,\"ussd_last_hour\":%s,\"instances\":%s}\n",
           server.c_str(), online, lines.size() - online, jobs.size(),
           json_rows({"id#", "name", "state", "last_keepalive", "signal#", "gsm_status",
                      "balance#"},
                     lines)
               .c_str(),
           json_rows({"id#", "type#", "over#", "started", "destinations#", "sent#", "failed#",
                      "pending#"},
                     jobs)
               .c_str(),
           json_rows({"id#", "time", "line", "type#", "ussd", "result", "reply"}, ussd).c_str(),
           json_rows({"name", "heartbeat_age_seconds#", "lines#"}, instances).c_str());
    return code;
  }
  printf("%s; lines %zu online, %zu offline; %zu open jobs\n\n", server_line.c_str(), online,
         lines.size() - online, jobs.size());
  if (no_instances.empty()) {
    for (auto& i : instances) {
      const long age = atol(i[1].c_str());
      i[1] = age >= 0 ? std::to_string(age) + " s ago" : std::to_string(-age) + " s ahead";
    }
    print_table("instances", {"NAME", "HEARTBEAT", "LINES HELD"}, instances);
  } else {
    printf("instances: not recorded (an older schema, without %s)\n", no_instances.c_str());
  }
  printf("\n");
  print_table("lines",
              {"ID", "NAME", "STATE", "LAST KEEPALIVE", "SIGNAL", "GSM", "BALANCE"}, lines);
  printf("\n");
  print_table("open jobs",
              {"ID", "TYPE", "OVER", "STARTED", "DESTINATIONS", "SENT", "FAILED", "PENDING"},
              jobs);
  printf("\n");
  print_table("USSD jobs of the last hour",
              {"ID", "TIME", "LINE", "TYPE", "USSD", "RESULT", "REPLY"}, ussd);
  return code;
}

// ---- send ----

using zovezeri::app::valid_number;

int send_job(const Options& o, const Config& cfg) {
  if (o.words.size() < 3)
    return usage_error("send takes TEXT and at least one NUMBER (or '-' for standard input)");
  const std::string& text = o.words[1];
  if (text.empty()) return usage_error("send: the text is empty");
  zovezeri::app::Job request;
  request.text = text;
  // The text first, before standard input is read.
  if (const auto refusal = zovezeri::app::check_job(request); refusal && refusal->field == "text")
    return fail(kFailed, "send: " + refusal->detail);
  std::vector<std::string> numbers;
  bool stdin_read = false;
  for (size_t i = 2; i < o.words.size(); ++i) {
    if (o.words[i] != "-") {
      if (!valid_number(o.words[i]))
        return usage_error("send: not a number: '" + zovezeri::loggable(o.words[i]) + "'");
      numbers.push_back(o.words[i]);
      continue;
    }
    if (stdin_read) return usage_error("send: '-' given twice");
    stdin_read = true;
    std::string line;
    for (long n = 1;; ++n) {
      // One line, refused as soon as it passes kMaxInputLine bytes (the
      // rest of it is never read).
      line.clear();
      int c = 0;
      while ((c = std::cin.get()) != EOF && c != '\n') {
        if (line.size() == kMaxInputLine)
          return fail(kFailed, "send: line " + std::to_string(n) +
                                   " of standard input is longer than " +
                                   std::to_string(kMaxInputLine) + " bytes");
        line.push_back(static_cast<char>(c));
      }
      if (c == EOF && line.empty()) break;
      const std::string number(zovezeri::trim_blanks(line));
      if (number.empty()) continue;
      if (!valid_number(number))
        return fail(kFailed, "send: not a number on line " + std::to_string(n) +
                                 " of standard input: '" + zovezeri::loggable(number) + "'");
      numbers.push_back(number);
      if (numbers.size() > kMaxDestinations) break;
    }
  }
  if (numbers.empty()) return fail(kFailed, "send: no number (standard input held none)");
  const int provider = std::max(o.provider, 0);
  const int line = std::max(o.line, 0);
  request.numbers = std::move(numbers);
  request.provider = provider;
  request.line = line;

  std::string why;
  MYSQL* db = connect_db(o, cfg, &why);
  if (db == nullptr) return fail(kFailed, why);
  const zovezeri::app::Written written = zovezeri::app::write_job(db, request, false);
  if (written.result != zovezeri::app::Written::kWritten) {
    mysql_close(db);
    if (written.result == zovezeri::app::Written::kRefused)
      return fail(kFailed, "send: " + written.refusal.detail);
    return fail(kFailed, "send: the job was not written: " + written.db_error);
  }
  const long long job = written.job;
  Table t;
  // What the operator should know before waiting: no line to carry it now.
  // A registry reload marks every line offline until its next keepalive:
  // a line heard within the silence limit counts as online too.
  std::string lines_sql =
      "select count(*) from mivo where (alive<>0 or keepalive_time_t>=unix_timestamp()-92)";
  if (o.line >= 0) {
    lines_sql += " and id=" + std::to_string(line);
  } else if (provider > 0) {
    lines_sql += " and provider=" + std::to_string(provider);
  }
  t.clear();
  if (query(db, lines_sql, &t, &why) && !t.empty() && t[0][0] == "0" && !o.json) {
    fprintf(stderr, "zovezeri_ctl: note: no line that may send job %lld is online now; it waits "
                    "until one logs in\n",
            job);
  }
  // Tell the send engine to load it: on every live instance when there
  // are several, each at the address its heartbeat gives.
  Server s;
  Exchange x;
  if (!resolve(o, &s, &why)) {
    x.code = kFailed;
    x.error = why;
  } else {
    for (const sockaddr_in& a : zovezeri::app::instances_to_tell(db, s.addr)) {
      Server one = s;
      if (a.sin_addr.s_addr != s.addr.sin_addr.s_addr || a.sin_port != s.addr.sin_port) {
        char ip[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
        one.addr = a;
        one.where = std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
      }
      Exchange each = exchange(o, one, "CRON2");
      if (x.code == kDone && each.code != kDone) x = each;
    }
  }
  mysql_close(db);
  if (o.json) {
    printf("{\"job\":%lld,\"destinations\":%zu,\"server_told\":%s", job,
           request.numbers.size(),
           x.code == kDone ? "true" : "false");
    if (x.code != kDone) printf(",\"error\":%s", json_string(x.error).c_str());
    printf("}\n");
  } else {
    printf("%lld\n", job);
    if (x.code != kDone) {
      fprintf(stderr,
              "zovezeri_ctl: job %lld is written, but the server was not told (CRON2): %s; it "
              "loads the job at its next CRON2\n",
              job, x.error.c_str());
    }
  }
  return x.code;
}

// ---- job ----

// Failed destinations listed by `job`: as text, and in JSON.
constexpr int kFailuresShown = 20;
constexpr int kFailuresInJson = 1000;

// A destination is sent (`over`=1, the line's SMS number kept), failed (an
// error number) or pending; a sent one is delivered once a delivery report
// for it came (`received`=1).
struct JobState {
  int type = 0, over = 0;
  long destinations = 0, sent = 0, delivered = 0, failed = 0, pending = 0;
  Table failures;  // telnum, error_no, mivoid
  bool ended() const { return over == 2 || (destinations > 0 && pending == 0); }
  bool operator==(const JobState& b) const {
    return over == b.over && destinations == b.destinations && sent == b.sent &&
           delivered == b.delivered && failed == b.failed && pending == b.pending;
  }
};

// The job's row and its destinations; an error text when there is none.
bool read_job(MYSQL* db, int id, JobState* j, std::string* why) {
  Table m, s;
  const std::string ids = std::to_string(id);
  if (!query(db, "select type,`over` from message where id=" + ids, &m, why)) return false;
  if (m.empty()) {
    *why = "no job " + ids;
    return false;
  }
  if (!query(db,
             "select count(*),ifnull(sum(`over`=1),0),"
             "ifnull(sum(`over`=0 and error_no is not null),0),"
             "ifnull(sum(`over`=0 and error_no is null),0),"
             "ifnull(sum(`over`=1 and received<>0),0) from sends where messageid=" +
                 ids,
             &s, why))
    return false;
  j->type = atoi(m[0][0].c_str());
  j->over = atoi(m[0][1].c_str());
  j->destinations = atol(s[0][0].c_str());
  j->sent = atol(s[0][1].c_str());
  j->failed = atol(s[0][2].c_str());
  j->pending = atol(s[0][3].c_str());
  j->delivered = atol(s[0][4].c_str());
  j->failures.clear();
  return true;
}

std::string job_line(int id, const JobState& j) {
  const char* state = j.ended() ? "ended" : j.over == 0 ? "queued" : "sending";
  return zovezeri::strprintf(
      "job %d (type %d): %s; %ld destination%s: %ld sent (%ld delivered), %ld failed, %ld %s", id,
      j.type, state, j.destinations, j.destinations == 1 ? "" : "s", j.sent, j.delivered,
      j.failed, j.pending, j.ended() ? "not sent" : "pending");
}

int job(const Options& o, const Config& cfg) {
  if (o.words.size() != 2) return usage_error("job takes one job id");
  const auto id = parse_number(o.words[1], 1);
  if (!id) return usage_error("job: not a job id: '" + zovezeri::loggable(o.words[1]) + "'");
  std::string why;
  MYSQL* db = connect_db(o, cfg, &why);
  if (db == nullptr) return fail(kFailed, why);
  JobState j, shown;
  bool first = true;
  for (;;) {
    if (!read_job(db, *id, &j, &why)) {
      mysql_close(db);
      return fail(kFailed, why);
    }
    if (!o.wait || j.ended()) break;
    if (!o.json && (first || !(j == shown))) {
      printf("%s\n", job_line(*id, j).c_str());
      fflush(stdout);
    }
    shown = j;
    first = false;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  // The failed destinations, bounded: the first 20 are shown, the first
  // 1,000 in JSON; the count says how many there are in all.
  const std::string ids = std::to_string(*id);
  if (!query(db,
             "select telnum,error_no,mivoid from sends where messageid=" + ids +
                 " and `over`=0 and error_no is not null order by id limit " +
                 std::to_string(o.json ? kFailuresInJson : kFailuresShown),
             &j.failures, &why)) {
    mysql_close(db);
    return fail(kFailed, why);
  }
  mysql_close(db);
  const int code = !j.ended() ? kJobOpen : j.sent == j.destinations ? kDone : kJobNotSent;
  if (o.json) {
    const char* state = j.ended() ? "ended" : j.over == 0 ? "queued" : "sending";
    printf("{\"job\":%d,\"type\":%d,\"over\":%d,\"state\":\"%s\",\"destinations\":%ld,"
           "\"sent\":%ld,\"delivered\":%ld,\"failed\":%ld,\"pending\":%ld,\"failures\":%s}\n",
           *id, j.type, j.over, state, j.destinations, j.sent, j.delivered, j.failed, j.pending,
           json_rows({"number", "error#", "line#"}, j.failures).c_str());
    return code;
  }
  printf("%s\n", job_line(*id, j).c_str());
  const size_t listed = j.failures.size();
  for (size_t i = 0; i < listed; ++i) {
    const auto& f = j.failures[i];
    printf("  failed %s: error %s (line %s)\n", cell(f[0]).c_str(), f[1].c_str(), f[2].c_str());
  }
  if (j.failed > static_cast<long>(listed))
    printf("  ... and %ld more failed\n", j.failed - static_cast<long>(listed));
  return code;
}

// ---- received ----

// The received SMS after --after, oldest first, at most --limit of them.
// The texts are the senders' and are printed exactly as stored (in JSON,
// escaped); the header of each gives its length in bytes, so that a text
// with line breaks of its own is still read whole.
int received(const Options& o, const Config& cfg) {
  std::string why;
  MYSQL* db = connect_db(o, cfg, &why);
  if (db == nullptr) return fail(kFailed, why);
  std::string sql =
      "select id,ifnull(date_format(time,'%Y-%m-%d %H:%i:%s'),''),mivoname,mivoid,srcnum,msg,"
      "smscnum from receive where id>" +
      std::to_string(o.after);
  // The line's name byte for byte, as the row keeps it.
  if (o.line_arg) sql += " and cast(mivoname as binary)='" + escape(db, *o.line_arg) + "'";
  // One more than asked: whether more follow.
  sql += " order by id limit " + std::to_string(o.limit + 1);
  Table rows;
  const bool ok = query(db, sql, &rows, &why);
  mysql_close(db);
  if (!ok) return fail(kFailed, why);
  const bool more = rows.size() > static_cast<size_t>(o.limit);
  if (more) rows.pop_back();
  const std::string last = rows.empty() ? std::to_string(o.after) : rows.back()[0];
  if (o.json) {
    printf("{\"received\":%s,\"count\":%zu,\"last_id\":%s,\"more\":%s}\n",
           json_rows({"id#", "time", "line", "line_id#", "sender", "text", "smsc"}, rows).c_str(),
           rows.size(), last.c_str(), more ? "true" : "false");
    return kDone;
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    printf("%sSMS %s, %s, line %s, from %s (%zu bytes):\n", i ? "\n" : "", r[0].c_str(),
           r[1].empty() ? "no time" : r[1].c_str(), cell(r[2], kMaxLineName).c_str(),
           cell(r[4], 64).c_str(), r[5].size());
    fwrite(r[5].data(), 1, r[5].size(), stdout);
    printf("\n");
  }
  if (more) {
    fprintf(stderr, "zovezeri_ctl: %zu SMS listed, more follow: received --after %s\n",
            rows.size(), last.c_str());
  } else if (rows.empty()) {
    fprintf(stderr, "zovezeri_ctl: no SMS received after id %ld%s\n", o.after,
            o.line_arg ? (" on line " + cell(*o.line_arg, kMaxLineName)).c_str() : "");
  }
  return kDone;
}

// ---- hooks ----

// The given-up web-hook events (at most this many listed).
constexpr size_t kMaxHooksListed = 1000;

// `hooks`: the given-up events; `hooks resend ID`: one of them again.
int hooks(const Options& o, const Config& cfg) {
  if (o.words.size() != 1 && !(o.words.size() == 3 && o.words[1] == "resend"))
    return usage_error("hooks takes nothing, or resend ID");
  std::string why;
  MYSQL* db = connect_db(o, cfg, &why);
  if (db == nullptr) return fail(kFailed, why);
  if (o.words.size() == 3) {
    const bool done = zovezeri::webhook_resend(db, o.words[2], time(nullptr), &why);
    mysql_close(db);
    if (!done) return fail(kFailed, why);
    if (o.json) {
      printf("{\"resent\":%s}\n", json_string(o.words[2]).c_str());
    } else {
      printf("web-hook %s waits to be sent again\n", o.words[2].c_str());
    }
    return kDone;
  }
  const std::string list = zovezeri::webhooks_failed_json(db, kMaxHooksListed, &why);
  mysql_close(db);
  if (list.empty()) return fail(kFailed, why);
  if (o.json) {
    printf("%s\n", list.c_str());
    return kDone;
  }
  const nlohmann::json events = nlohmann::json::parse(list, nullptr, false);
  Table rows;
  for (const auto& e : events) {
    rows.push_back({e.value("id", ""), e.value("url", ""), std::to_string(e.value("attempts", 0)),
                    std::to_string(e.value("last_status", 0)), e.value("last_error", "")});
  }
  if (rows.empty()) {
    fprintf(stderr, "zovezeri_ctl: no web-hook event given up\n");
    return kDone;
  }
  print_table("web-hook events given up", {"ID", "URL", "ATTEMPTS", "LAST STATUS", "LAST ERROR"},
              rows);
  return kDone;
}

// ---- key ----

int key(const Options& o, const Config& cfg) {
  namespace app = zovezeri::app;
  const std::string sub = o.words.size() > 1 ? o.words[1] : "";
  const size_t words = sub == "list" ? 2 : 3;
  if ((sub != "add" && sub != "list" && sub != "revoke") || o.words.size() != words)
    return usage_error("key takes add NAME [--scope LIST], list, or revoke NAME");
  unsigned scopes = app::kScopeSend | app::kScopeRead;
  if (o.scope && (sub != "add" || !app::parse_scopes(*o.scope, &scopes)))
    return usage_error(
        "--scope goes with key add and takes send, read, admin, smpp and mo, comma-separated");
  std::string why;
  MYSQL* db = connect_db(o, cfg, &why);
  if (db == nullptr) return fail(kFailed, why);
  if (sub == "list") {
    Table rows;
    const bool ok = app::list_keys(db, &rows, &why);
    mysql_close(db);
    if (!ok) return fail(kFailed, why);
    if (o.json) {
      printf("{\"keys\":%s}\n", json_rows({"name", "scopes", "created", "revoked"}, rows).c_str());
    } else {
      for (auto& r : rows)
        if (r[3].empty()) r[3] = "-";
      print_table("keys", {"NAME", "SCOPES", "CREATED", "REVOKED"}, rows);
    }
    return kDone;
  }
  const std::string& name = o.words[2];
  std::string text, smpp_password;
  const app::KeyResult r = sub == "add" ? app::add_key(db, name, scopes, &text, &smpp_password)
                                        : app::revoke_key(db, name);
  mysql_close(db);
  if (r.result != app::KeyResult::kDone) return fail(kFailed, "key " + sub + ": " + r.detail);
  if (sub == "revoke") {
    if (o.json) {
      printf("{\"name\":%s,\"revoked\":true}\n", json_string(name).c_str());
    } else {
      printf("key %s revoked\n", cell(name, app::kKeyNameBytes).c_str());
    }
    return kDone;
  }
  if (o.json) {
    printf("{\"name\":%s,\"scopes\":\"%s\",\"key\":\"%s\"%s}\n", json_string(name).c_str(),
           app::scopes_text(scopes).c_str(), text.c_str(),
           smpp_password.empty() ? "" : (",\"smpp_password\":\"" + smpp_password + "\"").c_str());
  } else {
    printf("%s\n", text.c_str());
    if (!smpp_password.empty()) {
      printf("%s\n", smpp_password.c_str());
      fprintf(stderr,
              "zovezeri_ctl: the second line is the SMPP password of %s (system_id %s); it is "
              "shown this once too\n",
              cell(name, app::kKeyNameBytes).c_str(), cell(name, app::kKeyNameBytes).c_str());
    }
    fprintf(stderr,
            "zovezeri_ctl: key %s (%s) made; it is shown this once (the database keeps only its "
            "hash): send it as \"Authorization: Bearer KEY\"\n",
            cell(name, app::kKeyNameBytes).c_str(), app::scopes_text(scopes).c_str());
  }
  return kDone;
}

// The settings file as the server reads it (each line whole), without its
// echo of each line; what it refuses or leaves out is said on standard
// error. False (errno set) for a file that cannot be read or a folder.
bool read_settings(const std::string& path, Config* cfg) {
  if (!zovezeri::read_settings(*cfg, path.c_str(), nullptr)) return false;
  for (const std::string& w : cfg->warnings)
    fprintf(stderr, "zovezeri_ctl: %s: %s\n", path.c_str(), w.c_str());
  for (const auto& [key, why] : cfg->refused)
    fprintf(stderr, "zovezeri_ctl: %s: %s\n", path.c_str(), why.c_str());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  // --json, wherever it stands, makes every error JSON, usage errors too.
  for (int i = 1; i < argc && strcmp(argv[i], "--") != 0; ++i)
    if (strcmp(argv[i], "--json") == 0) g_json = o.json = true;
  bool options_end = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (options_end || a == "-" || a.empty() || a[0] != '-') {
      o.words.push_back(a);
    } else if (a == "--") {
      options_end = true;
    } else if (a == "--help" || a == "-h") {
      fputs(kUsage, stdout);
      return 0;
    } else if (a == "--version") {
      printf("zovezeri_ctl %s\n", zovezeri::kVersion);
      return 0;
    } else if (a == "--json") {
    } else if (a == "--wait") {
      o.wait = true;
    } else if (a == "--summary") {
      o.summary = true;
    } else if (a == "--scope") {
      const char* v = value();
      if (v == nullptr) return usage_error("missing value after " + a);
      o.scope = v;
    } else if (a == "-c" || a == "-H" || a == "-p" || a == "-t" || a == "--provider" ||
               a == "--line" || a == "--after" || a == "--limit") {
      const char* v = value();
      if (v == nullptr) return usage_error("missing value after " + a);
      if (a == "-c") {
        o.cfgfile = v;
        o.cfg_given = true;
      } else if (a == "-H") {
        o.host = v;
      } else if (a == "--line") {
        // An id for send, a name for received: read once the command is known.
        o.line_arg = v;
      } else if (a == "--after") {
        const auto n = parse_number(v, 0);
        if (!n) return usage_error("--after takes the id of a received SMS (0 or more)");
        o.after = *n;
        o.after_given = true;
      } else if (a == "--limit") {
        const auto n = parse_number(v, 1);
        if (!n || *n > kMaxReceivedListed)
          return usage_error("--limit takes 1 to " + std::to_string(kMaxReceivedListed));
        o.limit = *n;
        o.limit_given = true;
      } else {
        const auto n = parse_number(v, a == "--provider" ? 0 : 1);
        if (a == "-p") {
          if (!n || *n > 65535) return usage_error("-p takes a UDP port, 1 to 65535");
          o.port = *n;
          o.port_given = true;
        } else if (a == "-t") {
          if (!n || *n > 3600) return usage_error("-t takes 1 to 3600 seconds");
          o.timeout = *n;
        } else {
          if (!n) return usage_error("--provider takes a provider id (0: any)");
          o.provider = *n;
        }
      }
    } else {
      return usage_error("unknown option " + a);
    }
  }
  if (o.words.empty()) return usage_error("no command");
  const std::string& cmd = o.words[0];
  if (o.provider >= 0 && cmd != "send") return usage_error("--provider goes with send");
  if (o.line_arg) {
    if (cmd == "send") {
      const auto n = parse_number(*o.line_arg, 1);
      if (!n) return usage_error("--line takes a line's id in mivo");
      o.line = *n;
    } else if (cmd == "received") {
      if (o.line_arg->empty() || o.line_arg->size() > kMaxLineName)
        return usage_error("--line takes a line's name (1 to " + std::to_string(kMaxLineName) +
                           " bytes)");
    } else {
      return usage_error("--line goes with send (a line's id) and received (a line's name)");
    }
  }
  if (o.scope && cmd != "key") return usage_error("--scope goes with key add");
  if (o.wait && cmd != "job") return usage_error("--wait goes with job");
  if (o.summary && cmd != "status") return usage_error("--summary goes with status");
  if ((o.after_given || o.limit_given) && cmd != "received")
    return usage_error("--after and --limit go with received");
  if (o.json && cmd != "status" && cmd != "job" && cmd != "send" && cmd != "received" &&
      cmd != "ping" && cmd != "key" && cmd != "hooks")
    return usage_error("--json goes with ping, send, job, received, key, status and hooks");

  // The settings file: -c, else the current folder's (as the server looks
  // for it), else the installed one.
  Config cfg;
  if (o.cfg_given) {
    if (!read_settings(o.cfgfile, &cfg))
      return fail(kFailed, "cannot read " + o.cfgfile + ": " + strerror(errno));
  } else {
    o.cfgfile = access("inc/config.inc.php", F_OK) == 0 ? "inc/config.inc.php"
                                                         : "/etc/zovezeri/config.inc.php";
    if (!read_settings(o.cfgfile, &cfg)) {
      g_settings_note =
          "no settings file (inc/config.inc.php here, or /etc/zovezeri/config.inc.php): using "
          "the defaults";
    }
  }
  if (!o.port_given) o.port = cfg.phpport;
  if (o.port < 1 || o.port > 65535) return usage_error("no valid UDP port (-p or $mivocronport)");

  if (cmd == "status") {
    if (o.words.size() != 1) return usage_error("status takes no arguments besides --summary");
    return status(o, cfg);
  }
  if (cmd == "send") return send_job(o, cfg);
  if (cmd == "hooks") return hooks(o, cfg);
  if (cmd == "key") return key(o, cfg);
  if (cmd == "job") return job(o, cfg);
  if (cmd == "received") {
    if (o.words.size() != 1)
      return usage_error("received takes no arguments besides --after, --limit and --line");
    return received(o, cfg);
  }
  if (cmd == "ping") {
    if (o.words.size() != 1) return usage_error("ping takes no arguments");
    return send_command(o, kProbe);
  }
  if (cmd == "START") {
    if (o.words.size() != 4) return usage_error("START takes JOB HOST PORT");
    return send_command(o, "START " + o.words[1] + " " + o.words[2] + " " + o.words[3]);
  }
  for (const char* known : kCommands) {
    if (cmd != known) continue;
    if (o.words.size() != 1) return usage_error(cmd + " takes no arguments");
    return send_command(o, cmd);
  }
  return usage_error("unknown command " + zovezeri::loggable(cmd));
}
