// fleet_sim (installed as zovezeri-fleet-sim): plays a fleet of gateway
// lines against a running zovezeri.
//
// Each line has its own UDP socket, name, password, number, provider and
// IMSI. It logs in and keeps alive, sends RECEIVE reports at the asked rate
// (texts that break naive servers, each marked with a unique tag), resends
// every numbered report until the server acknowledges it, answers the send
// dialogues (MSG -> SEND or PASSWORD, PASSWORD -> SEND, SEND -> OK with the
// line's own SMS number, or ERROR, WAIT, silence in the asked shares) and
// reports DELIVER for what it sent, answers USSD jobs with a configured text,
// and acknowledges background commands. Everything runs on one thread.
// The lines' sockets are bound to 127.0.0.1 unless --bind names another
// address, and take only what comes from the server's address and port.
//
// With --move-port, the whole fleet moves to another server once (on
// SIGUSR1, or after --move-after seconds), as gateways do when the server
// they used is gone: each line sends a keepalive there at once, resends its
// unacknowledged reports there under the same numbers, and from then on
// takes datagrams only from the new server.
//
//   fleet_sim --lines 20 --rate 50 --count 1000 --acked acked.txt
//   fleet_sim --lines 20 --rate 50 --move-port 5001 &  kill -USR1 $!
#include <arpa/inet.h>
#include <getopt.h>
#include <mysql.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/config.h"

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

struct Options {
  std::string server = "127.0.0.1";
  std::string bind = "127.0.0.1";  // the lines' own address
  int port = 0;  // 0: the configuration file's
  std::string move_server;  // "": the --server address
  int move_port = 0;        // 0: the fleet never moves
  double move_after = -1;   // seconds; < 0: only on SIGUSR1
  std::string config = "inc/config.inc.php";
  int lines = 10;
  std::string prefix = "sim";
  bool create = false;
  bool from_db = false;
  int provider = 1;
  double rate = 1;       // RECEIVE per second, whole fleet
  long count = -1;       // RECEIVE in all; -1: no limit
  double duration = 0;   // seconds; 0: no limit (the count, or Ctrl-C, ends the run)
  double keepalive = 20; // seconds between keepalives
  double resend = 3;     // seconds before a numbered report is sent again
  int window = 1;        // numbered reports a line has unacknowledged at once
  int password_share = 0, error_share = 0, wait_share = 0, silent_share = 0;  // percent
  int silent_lines = 0;  // the last N lines never answer a send dialogue
  bool deliver = true;
  std::string ussd_text = "Your balance is 12.50";
  int ussn_share = 0;  // percent of the reports made at --rate that are USSN texts
  std::string acked_path;
  std::string sent_path;  // "--sent": the destination of every SMS sent
  // The run's name in every SMS tag, so the texts of two runs differ as a
  // real fleet's do; empty: four random letters.
  std::string run;
  bool quiet = false;
  unsigned seed = 1;
};

struct Stats {
  long keepalives = 0, reg_replies = 0;
  long sms_sent = 0, sms_acked = 0, sms_refused = 0, resends = 0;
  long ussn_sent = 0, ussn_acked = 0;
  long delivers = 0, delivers_acked = 0;
  long msg = 0, passwords = 0, sends = 0, ok = 0, errors = 0, waits = 0, silent = 0, done = 0;
  long ussd = 0, commands = 0, other = 0;
  long ignored = 0;  // datagrams from anyone but the server
};

// A numbered report waiting for its acknowledgement.
struct Pending {
  std::string datagram;
  std::string tag;  // RECEIVE, USSN: the text's unique tag
  bool is_receive = false;
  bool is_ussn = false;
  Clock::time_point last;
};

struct Line {
  std::string name, password, num, imsi;
  int provider = 1;
  bool mute = false;  // never answers a send dialogue
  int fd = -1;
  int seq = 0;
  int sms_no = 0;
  long sms_made = 0;
  long ussn_made = 0;
  Clock::time_point next_keepalive;
  std::map<int, Pending> pending;  // sent, by report number
  std::deque<Pending> outbox;      // made, not yet sent (their number is drawn when sent)
  std::map<std::string, int> waiting;  // "send_id sends_id" answered WAIT once: its SMS number
  std::string last_ok;                 // "send_id sends_id" of the latest OK
};

volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }
// Set by SIGUSR1: the loop moves the fleet to the other server.
volatile sig_atomic_t g_move = 0;
void on_move_signal(int) { g_move = 1; }

bool ipv4_address(const std::string& text, int port, sockaddr_in* out) {
  *out = sockaddr_in{};
  out->sin_family = AF_INET;
  out->sin_port = htons(static_cast<uint16_t>(port));
  return inet_pton(AF_INET, text.c_str(), &out->sin_addr) == 1;
}

// Texts that break naive servers; each carries its tag first, so a cut at
// 3,000 bytes keeps it.
std::string sms_text(const std::string& tag, long k) {
  switch (k % 6) {
    case 0: return tag + " it's O'Brien's ''quoted'' text";
    case 1: return tag + " back\\slash \\' and \\\\ end\\";
    case 2: return tag + " semi;colons;; and a msg:inside;";
    case 3: return tag + " emoji \xF0\x9F\x98\x80\xF0\x9F\x93\xB1 \xE4\xB8\xAD\xE6\x96\x87";
    case 4: {
      std::string t = tag + " long ";
      while (t.size() < 3000) t += "0123456789";
      return t.substr(0, 3000);
    }
    default: return tag + " plain balance 12.50 EUR";
  }
}

class Fleet {
 public:
  explicit Fleet(const Options& o) : o_(o), rng_(o.seed) {
    if (!ipv4_address(o.server, o.port, &target_)) {
      fprintf(stderr, "zovezeri-fleet-sim: %s is no IPv4 address\n", o.server.c_str());
      exit(2);
    }
    if (o.move_port > 0 && !ipv4_address(o.move_server, o.move_port, &move_target_)) {
      fprintf(stderr, "zovezeri-fleet-sim: %s is no IPv4 address\n", o.move_server.c_str());
      exit(2);
    }
    local_.sin_family = AF_INET;
    if (inet_pton(AF_INET, o.bind.c_str(), &local_.sin_addr) != 1) {
      fprintf(stderr, "zovezeri-fleet-sim: %s is no IPv4 address\n", o.bind.c_str());
      exit(2);
    }
  }

  void add_line(Line l) {
    l.fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (l.fd < 0 || bind(l.fd, reinterpret_cast<const sockaddr*>(&local_), sizeof local_) != 0) {
      fprintf(stderr, "zovezeri-fleet-sim: cannot bind a line's socket to %s: %s\n", o_.bind.c_str(),
              strerror(errno));
      exit(2);
    }
    lines_.push_back(std::move(l));
  }

  // The first keepalives spread over the first interval (2 s at most), as
  // gateways that started at different times send them, instead of all
  // lines at once.
  void spread_keepalives() {
    const auto now = Clock::now();
    const double spread = std::min(o_.keepalive, 2.0);
    for (size_t i = 0; i < lines_.size(); ++i) {
      lines_[i].next_keepalive =
          now + std::chrono::microseconds(static_cast<long>(spread * 1e6 * i / lines_.size()));
    }
  }

  int run() {
    spread_keepalives();
    const auto start = Clock::now();
    auto next_sms = start;
    auto next_summary = start + std::chrono::seconds(1);
    const bool tty = isatty(1) && !o_.quiet;
    std::vector<pollfd> pfds(lines_.size());
    for (size_t i = 0; i < lines_.size(); ++i) pfds[i] = {lines_[i].fd, POLLIN, 0};
    size_t rr = 0;  // the line that sends the next SMS
    while (!g_stop) {
      const auto now = Clock::now();
      if (o_.duration > 0 && since(start) >= o_.duration) break;
      if (o_.count >= 0 && made() >= o_.count && all_acked()) break;
      if (o_.move_port > 0 && !moved_ &&
          (g_move || (o_.move_after >= 0 && since(start) >= o_.move_after))) {
        move(since(start), tty);
      }

      for (Line& l : lines_) {
        if (now >= l.next_keepalive) {
          keepalive(l);
          l.next_keepalive = now + std::chrono::milliseconds(static_cast<long>(o_.keepalive * 1000));
        }
        for (auto& [n, p] : l.pending) {
          if (since(p.last) >= o_.resend) {
            send(l, p.datagram);
            p.last = Clock::now();
            ++stats_.resends;
          }
        }
      }
      // RECEIVE at the asked rate, the lines taking turns.
      while (o_.rate > 0 && now >= next_sms && (o_.count < 0 || made() < o_.count) &&
             !lines_.empty()) {
        Line& l = lines_[rr++ % lines_.size()];
        if (o_.ussn_share > 0 && share() < o_.ussn_share) {
          ussn(l);
        } else {
          receive(l);
        }
        next_sms += std::chrono::microseconds(static_cast<long>(1e6 / o_.rate));
        if (Clock::now() - next_sms > std::chrono::seconds(1)) next_sms = Clock::now();
      }
      if (tty && now >= next_summary) {
        summary(stdout, "\r");
        fflush(stdout);
        next_summary = now + std::chrono::seconds(1);
      }

      if (poll(pfds.data(), pfds.size(), 20) > 0) {
        for (size_t i = 0; i < pfds.size(); ++i) {
          if (pfds[i].revents & POLLIN) drain(lines_[i]);
        }
      }
    }
    if (tty) printf("\n");
    if (g_move && o_.move_port <= 0) {
      fprintf(stderr, "zovezeri-fleet-sim: SIGUSR1 ignored: there is no --move-port to move to\n");
    }
    summary(stdout, "");
    printf("\n");
    return 0;
  }

 private:
  // Every line turns to the other server: a keepalive there at once, and
  // its unacknowledged reports resent there under their numbers. Answers
  // still on their way from the old server are strangers' datagrams now.
  void move(double at, bool tty) {
    target_ = move_target_;
    moved_ = true;
    moved_at_ = at;
    const auto now = Clock::now();
    for (Line& l : lines_) {
      keepalive(l);
      l.next_keepalive = now + std::chrono::milliseconds(static_cast<long>(o_.keepalive * 1000));
      for (auto& [n, p] : l.pending) {
        send(l, p.datagram);
        p.last = now;
        ++stats_.resends;
        ++moved_reports_;
      }
    }
    if (tty) printf("\n");
    fprintf(stderr, "zovezeri-fleet-sim: moved %zu lines to %s after %.1f s; %ld unacknowledged reports "
            "sent there again\n", lines_.size(), target_text().c_str(), at, moved_reports_);
  }

  std::string target_text() const {
    char a[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &target_.sin_addr, a, sizeof a);
    return std::string(a) + ":" + std::to_string(ntohs(target_.sin_port));
  }

  bool all_acked() const {
    for (const Line& l : lines_) {
      if (!l.pending.empty() || !l.outbox.empty()) return false;
    }
    return true;
  }

  void send(Line& l, const std::string& d) {
    sendto(l.fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&target_), sizeof target_);
  }

  int next_seq(Line& l) {
    // A number different from the line's recent ones, as a gateway does.
    l.seq = l.seq >= 999999 ? 1 : l.seq + 1;
    return l.seq;
  }

  void keepalive(Line& l) {
    char d[600];
    snprintf(d, sizeof d,
             "req:%d;id:%s;pass:%s;num:%s;signal:%d;gsm_status:LOGIN;voip_status:REGISTERED;"
             "voip_state:IDLE;remain_time:-1;imei:35693803564%04d;imsi:%s;iccid:8901260%s;pro:Sim "
             "Carrier;;",
             next_seq(l), l.name.c_str(), l.password.c_str(), l.num.c_str(), 15 + l.seq % 16,
             static_cast<int>(l.sms_made % 10000), l.imsi.c_str(), l.imsi.c_str());
    send(l, d);
    ++stats_.keepalives;
  }

  // A numbered report: "<KEYWORD>:%d;..." with the number left out until
  // it is sent. A line keeps at most `window` reports unacknowledged, as a
  // gateway does, so its numbers stay apart for the server's repeat check.
  void numbered(Line& l, std::string d, const std::string& tag, bool is_receive,
                bool is_ussn = false) {
    l.outbox.push_back(Pending{std::move(d), tag, is_receive, is_ussn, Clock::now()});
    flush(l);
  }
  void flush(Line& l) {
    while (!l.outbox.empty() && static_cast<int>(l.pending.size()) < o_.window) {
      Pending p = std::move(l.outbox.front());
      l.outbox.pop_front();
      const int n = next_seq(l);
      const size_t colon = p.datagram.find(':');
      p.datagram.insert(colon + 1, std::to_string(n));
      p.last = Clock::now();
      send(l, p.datagram);
      l.pending[n] = std::move(p);
    }
  }

  void receive(Line& l) {
    const std::string tag = "#" + l.name + "-" + std::to_string(++l.sms_made) + "." + o_.run;
    const std::string text = sms_text(tag, l.sms_made);
    char head[400];
    snprintf(head, sizeof head,
             "RECEIVE:;id:%s;password:%s;srcnum:+3361%07ld;smscnum:+33609001122;"
             "senttime:2026-12-12 10:11:12;msg:",
             l.name.c_str(), l.password.c_str(), l.sms_made % 10000000);
    numbered(l, head + text, tag, true);
    ++stats_.sms_sent;
  }

  // A USSD text the network pushed (a balance after a call), tagged as the
  // SMS are ("#sim001-u1.RUN").
  void ussn(Line& l) {
    const std::string tag = "#" + l.name + "-u" + std::to_string(++l.ussn_made) + "." + o_.run;
    numbered(l, "USSN:;id:" + l.name + ";password:" + l.password + ";msg:" + tag +
                    " Your balance is 12.50 EUR, valid until 31/12",
             tag, false, true);
    ++stats_.ussn_sent;
  }

  // Reports made at --rate: RECEIVE and USSN.
  long made() const { return stats_.sms_sent + stats_.ussn_sent; }

  void deliver(Line& l, int sms_no) {
    char d[300];
    snprintf(d, sizeof d, "DELIVER:;id:%s;password:%s;sms_no:%d;state:0", l.name.c_str(),
             l.password.c_str(), sms_no);
    numbered(l, d, "", false);
    ++stats_.delivers;
  }

  int share() { return static_cast<int>(rng_() % 100); }

  void drain(Line& l) {
    char buf[4096];
    for (;;) {
      sockaddr_in from{};
      socklen_t from_len = sizeof from;
      ssize_t n = recvfrom(l.fd, buf, sizeof buf - 1, 0, reinterpret_cast<sockaddr*>(&from),
                           &from_len);
      if (n < 0) return;
      // Only the server speaks to a line: anything else is not counted.
      if (from_len != sizeof from || from.sin_family != AF_INET ||
          from.sin_addr.s_addr != target_.sin_addr.s_addr || from.sin_port != target_.sin_port) {
        ++stats_.ignored;
        continue;
      }
      if (n == 0) continue;
      buf[n] = '\0';
      handle(l, std::string(buf, n));
    }
  }

  // "<word> <number> ...": the word and the number, when there is one.
  static bool word_and_number(const std::string& d, std::string* word, long* num) {
    const size_t blank = d.find_first_of(" :");
    if (blank == std::string::npos) return false;
    *word = d.substr(0, blank);
    char* end = nullptr;
    *num = strtol(d.c_str() + blank + 1, &end, 10);
    return end != d.c_str() + blank + 1;
  }

  void handle(Line& l, const std::string& d) {
    if (d.compare(0, 4, "reg:") == 0) {
      ++stats_.reg_replies;
      return;
    }
    // Acknowledgements of numbered reports: "RECEIVE 5 OK", "DELIVER 6 OK",
    // "USSN 7 OK".
    for (const char* kw : {"RECEIVE ", "DELIVER ", "USSN "}) {
      const size_t k = strlen(kw);
      if (d.compare(0, k, kw) != 0) continue;
      const int n = atoi(d.c_str() + k);
      auto it = l.pending.find(n);
      if (it == l.pending.end()) return;  // an acknowledgement of a resend already taken
      if (d.find(" OK") == std::string::npos) {
        ++stats_.sms_refused;  // an error reply: the line's credentials are wrong
        return;
      }
      if (it->second.is_receive || it->second.is_ussn) {
        ++(it->second.is_ussn ? stats_.ussn_acked : stats_.sms_acked);
        if (acked_ != nullptr) fprintf(acked_, "%s\t%s\n", l.name.c_str(), it->second.tag.c_str());
      } else {
        ++stats_.delivers_acked;
      }
      l.pending.erase(it);
      flush(l);
      return;
    }
    std::string word;
    long id = 0;
    if (!word_and_number(d, &word, &id)) {
      ++stats_.other;
      return;
    }
    char reply[200];
    const bool dialogue = word == "MSG" || word == "PASSWORD" || word == "SEND";
    if (dialogue && l.mute) {
      ++stats_.silent;
      return;
    }
    if (word == "MSG") {
      ++stats_.msg;
      if (share() < o_.silent_share) {
        ++stats_.silent;
        return;
      }
      if (share() < o_.password_share) {
        snprintf(reply, sizeof reply, "PASSWORD %ld", id);
      } else {
        snprintf(reply, sizeof reply, "SEND %ld", id);
      }
      send(l, reply);
    } else if (word == "PASSWORD") {
      ++stats_.passwords;
      snprintf(reply, sizeof reply, "SEND %ld", id);
      send(l, reply);
    } else if (word == "SEND") {
      ++stats_.sends;
      // "SEND <send id> <sends id> <number>"
      long sends_id = 0;
      const size_t second = d.find(' ', 5);
      if (second != std::string::npos) sends_id = strtol(d.c_str() + second + 1, nullptr, 10);
      const std::string key = std::to_string(id) + " " + std::to_string(sends_id);
      auto waited = l.waiting.find(key);
      if (waited == l.waiting.end()) {
        const int roll = share();
        if (roll < o_.silent_share) {
          ++stats_.silent;
          return;
        }
        if (roll < o_.silent_share + o_.error_share) {
          ++stats_.errors;
          snprintf(reply, sizeof reply, "ERROR %ld %ld:21", id, sends_id);
          send(l, reply);
          return;
        }
        if (roll < o_.silent_share + o_.error_share + o_.wait_share) {
          ++stats_.waits;
          l.waiting[key] = ++l.sms_no;
          snprintf(reply, sizeof reply, "WAIT %ld %ld", id, sends_id);
          send(l, reply);
          return;
        }
      }
      // Sent (a number that waited once is sent on its resend).
      const int sms_no = waited != l.waiting.end() ? waited->second : ++l.sms_no;
      if (waited != l.waiting.end()) l.waiting.erase(waited);
      ++stats_.ok;
      if (sent_ != nullptr && key != l.last_ok) {
        fprintf(sent_, "%ld\n", sends_id);
        fflush(sent_);
      }
      l.last_ok = key;
      snprintf(reply, sizeof reply, "OK %ld %ld %d", id, sends_id, sms_no);
      send(l, reply);
      if (o_.deliver) deliver(l, sms_no);
    } else if (word == "DONE") {
      ++stats_.done;
    } else if (word == "USSD") {
      ++stats_.ussd;
      snprintf(reply, sizeof reply, "USSD %ld %s", id, o_.ussd_text.c_str());
      send(l, reply);
    } else if (word == "USSDEXIT") {
      ++stats_.ussd;
    } else {
      // A background command: "<word> <send id> [argument] <password>".
      ++stats_.commands;
      snprintf(reply, sizeof reply, "%s %ld OK", word.c_str(), id);
      send(l, reply);
    }
  }

  void summary(FILE* out, const char* lead) {
    long pending = 0;
    for (const Line& l : lines_) pending += static_cast<long>(l.pending.size() + l.outbox.size());
    fprintf(out,
            "%slines %zu | keepalives %ld answered %ld | SMS sent %ld acked %ld refused %ld resends %ld pending "
            "%ld | send dialogues: MSG %ld OK %ld ERROR %ld WAIT %ld silent %ld DONE %ld | "
            "DELIVER %ld acked %ld | USSD %ld | commands %ld | ignored %ld",
            lead, lines_.size(), stats_.keepalives, stats_.reg_replies, stats_.sms_sent, stats_.sms_acked,
            stats_.sms_refused, stats_.resends, pending, stats_.msg, stats_.ok, stats_.errors,
            stats_.waits, stats_.silent, stats_.done, stats_.delivers, stats_.delivers_acked,
            stats_.ussd, stats_.commands, stats_.ignored);
    if (o_.ussn_share > 0) fprintf(out, " | USSN sent %ld acked %ld", stats_.ussn_sent, stats_.ussn_acked);
    if (moved_) {
      fprintf(out, " | moved to %s after %.1f s, reports resent there %ld", target_text().c_str(),
              moved_at_, moved_reports_);
    } else if (o_.move_port > 0) {
      fprintf(out, " | not moved");
    }
  }

 public:
  FILE* acked_ = nullptr;
  FILE* sent_ = nullptr;

 private:
  const Options& o_;
  std::mt19937 rng_;
  sockaddr_in target_{};       // the server the lines talk to, and hear
  sockaddr_in move_target_{};  // the server they move to (--move-port)
  bool moved_ = false;
  double moved_at_ = 0;        // seconds after the start
  long moved_reports_ = 0;     // unacknowledged reports resent to the new server
  sockaddr_in local_{};  // where the lines' sockets are bound
  std::vector<Line> lines_;
  Stats stats_;
};

void usage(FILE* out) {
  fprintf(out,
          "Usage: zovezeri-fleet-sim [options]\n"
          "  or:  zovezeri-fleet-sim --version | --help\n"
          "\n"
          "Plays gateway lines against a running zovezeri: keepalives, RECEIVE and USSN\n"
          "reports (each resent until acknowledged), both send dialogues, DELIVER\n"
          "reports, USSD answers and command acknowledgements. Prints what it sent and\n"
          "what was acknowledged at the end.\n"
          "\n"
          "Options:\n"
          "  --server ADDR        the server's IPv4 address (127.0.0.1)\n"
          "  --bind ADDR          the lines' own IPv4 address (127.0.0.1); give the address\n"
          "                       that faces the server (or 0.0.0.0) when it is not local\n"
          "  --port N             its UDP port (default: $mivocronport of --config)\n"
          "  --move-port N        move the fleet once to the server on UDP port N: on SIGUSR1,\n"
          "                       or after --move-after seconds. Each line sends a keepalive\n"
          "                       there at once and resends its unacknowledged reports there\n"
          "                       with the same numbers; from then on only that server's\n"
          "                       datagrams are taken (the old one's count as \"ignored\").\n"
          "                       That server must know the lines (its registry loaded).\n"
          "  --move-server ADDR   the IPv4 address of the server moved to (--server's)\n"
          "  --move-after S       move S seconds after the start (with --move-port)\n"
          "  --config FILE        the server's settings file (inc/config.inc.php): database and port\n"
          "  --lines N            lines to play (10)\n"
          "  --prefix P           line names P001, P002 ... with passwords pw001 ... (sim)\n"
          "  --create             insert the missing lines into mivo and reload the registry\n"
          "  --from-db            play the first N lines of mivo as they are stored\n"
          "  --provider N         provider of created lines (1)\n"
          "  --rate R             RECEIVE per second, whole fleet (1; 0: none)\n"
          "  --ussn P             percent of those reports that are USSN texts instead (0)\n"
          "  --count N            RECEIVE (and USSN) in all, then stop once all are acknowledged\n"
          "  --duration S         stop after S seconds\n"
          "  --keepalive S        seconds between keepalives (20)\n"
          "  --resend S           seconds before an unacknowledged report is resent (3)\n"
          "  --window N           reports a line has unacknowledged at once (1)\n"
          "  --password P --error P --wait P --silent P\n"
          "                       percent of send dialogues that ask for the password, fail,\n"
          "                       answer WAIT first, or stay silent (0 each)\n"
          "  --silent-lines N     the last N lines never answer a send dialogue (0)\n"
          "  --no-deliver         report no DELIVER for sent SMS\n"
          "  --ussd-text TEXT     the answer to USSD jobs (\"Your balance is 12.50\")\n"
          "  --acked FILE         append \"<line>\\t<tag>\" for every acknowledged SMS (and USSN)\n"
          "  --sent FILE          append the destination id of every SMS sent (answered OK; a SEND\n"
          "                       repeated in the same dialogue is not a new SMS)\n"
          "  --run ID             the run's name in every SMS tag (#sim001-1.ID): the texts\n"
          "                       of two runs differ, as a real fleet's do (4 random letters)\n"
          "  --seed N             random seed for the shares (1)\n"
          "  --quiet              no live summary\n"
          "  --help               print this text\n"
          "  --version            print the version\n"
          "\n"
          "Datagrams that come from anywhere but the server's address and port are ignored\n"
          "(counted as \"ignored\" in the summary). After a move the summary ends with\n"
          "\"moved to ADDR:PORT after S s\", and a line on standard error says so when it\n"
          "happens.\n");
}

// The lines from mivo, or created there.
std::vector<Line> lines_from_db(const Options& o, const zovezeri::Config& cfg) {
  MYSQL* c = mysql_init(nullptr);
  mysql_options(c, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  if (mysql_real_connect(c, cfg.mysqlhost.c_str(), cfg.user.c_str(), cfg.password.c_str(),
                         cfg.dbname.c_str(), 0, nullptr, 0) == nullptr) {
    fprintf(stderr, "zovezeri-fleet-sim: cannot reach the database: %s\n", mysql_error(c));
    exit(2);
  }
  // A statement the database refused as not done (a deadlock with another
  // fleet creating its lines at the same time, a lock wait, a cluster node
  // not synced) runs again, a few times.
  auto query = [&](const std::string& sql) {
    for (int attempt = 1;; ++attempt) {
      if (mysql_query(c, sql.c_str()) == 0) return;
      const unsigned err = mysql_errno(c);
      if ((err == 1213 || err == 1205 || err == 1047) && attempt < 5) {
        usleep(100000 * attempt);
        continue;
      }
      fprintf(stderr, "zovezeri-fleet-sim: %s: %s\n", sql.c_str(), mysql_error(c));
      exit(2);
    }
  };
  std::vector<Line> out;
  if (o.from_db) {
    query("select name,password,num,provider,ifnull(imsi,'') from mivo order by id limit " +
          std::to_string(o.lines));
    MYSQL_RES* r = mysql_store_result(c);
    while (MYSQL_ROW row = mysql_fetch_row(r)) {
      Line l;
      l.name = row[0];
      l.password = row[1];
      l.num = row[2];
      l.provider = atoi(row[3]);
      l.imsi = row[4];
      out.push_back(l);
    }
    mysql_free_result(r);
  } else {
    for (int i = 1; i <= o.lines; ++i) {
      char name[64], pw[64], num[32], imsi[32];
      snprintf(name, sizeof name, "%s%03d", o.prefix.c_str(), i);
      snprintf(pw, sizeof pw, "pw%03d", i);
      snprintf(num, sizeof num, "3361%07d", i);
      snprintf(imsi, sizeof imsi, "20801%010d", i);
      query("insert into mivo (name,password,num,provider,imsi) select '" + std::string(name) +
            "','" + pw + "','" + num + "'," + std::to_string(o.provider) + ",'" + imsi +
            "' from dual where not exists (select 1 from mivo where name='" + name + "')");
      Line l;
      l.name = name;
      l.password = pw;
      l.num = num;
      l.provider = o.provider;
      l.imsi = imsi;
      out.push_back(l);
    }
  }
  mysql_close(c);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  enum { kServer = 1000, kBind, kPort, kMoveServer, kMovePort, kMoveAfter, kConfig, kLines, kPrefix, kCreate, kFromDb, kProvider, kRate,
         kCount, kDuration, kKeepalive, kResend, kWindow, kPassword, kError, kWait, kSilent, kSilentLines, kNoDeliver,
         kUssdText, kUssn, kAcked, kSent, kRun, kSeed, kQuiet, kHelp, kVersion };
  const option longs[] = {
      {"server", 1, nullptr, kServer},     {"bind", 1, nullptr, kBind},
      {"port", 1, nullptr, kPort},
      {"move-server", 1, nullptr, kMoveServer}, {"move-port", 1, nullptr, kMovePort},
      {"move-after", 1, nullptr, kMoveAfter},
      {"config", 1, nullptr, kConfig},     {"lines", 1, nullptr, kLines},
      {"prefix", 1, nullptr, kPrefix},     {"create", 0, nullptr, kCreate},
      {"from-db", 0, nullptr, kFromDb},    {"provider", 1, nullptr, kProvider},
      {"rate", 1, nullptr, kRate},         {"count", 1, nullptr, kCount},
      {"duration", 1, nullptr, kDuration}, {"keepalive", 1, nullptr, kKeepalive},
      {"resend", 1, nullptr, kResend},     {"window", 1, nullptr, kWindow},
      {"password", 1, nullptr, kPassword},
      {"error", 1, nullptr, kError},       {"wait", 1, nullptr, kWait},
      {"silent", 1, nullptr, kSilent},     {"silent-lines", 1, nullptr, kSilentLines},
      {"no-deliver", 0, nullptr, kNoDeliver},
      {"ussd-text", 1, nullptr, kUssdText}, {"acked", 1, nullptr, kAcked},
      {"sent", 1, nullptr, kSent},
      {"run", 1, nullptr, kRun},           {"ussn", 1, nullptr, kUssn},
      {"seed", 1, nullptr, kSeed},         {"quiet", 0, nullptr, kQuiet},
      {"help", 0, nullptr, kHelp},         {"version", 0, nullptr, kVersion},
      {nullptr, 0, nullptr, 0},
  };
  for (int c; (c = getopt_long(argc, argv, "h", longs, nullptr)) != -1;) {
    switch (c) {
      case kServer: o.server = optarg; break;
      case kBind: o.bind = optarg; break;
      case kPort: o.port = atoi(optarg); break;
      case kMoveServer: o.move_server = optarg; break;
      case kMovePort: o.move_port = atoi(optarg); break;
      case kMoveAfter: o.move_after = atof(optarg); break;
      case kConfig: o.config = optarg; break;
      case kLines: o.lines = atoi(optarg); break;
      case kPrefix: o.prefix = optarg; break;
      case kCreate: o.create = true; break;
      case kFromDb: o.from_db = true; break;
      case kProvider: o.provider = atoi(optarg); break;
      case kRate: o.rate = atof(optarg); break;
      case kCount: o.count = atol(optarg); break;
      case kDuration: o.duration = atof(optarg); break;
      case kKeepalive: o.keepalive = atof(optarg); break;
      case kResend: o.resend = atof(optarg); break;
      case kWindow: o.window = atoi(optarg); break;
      case kPassword: o.password_share = atoi(optarg); break;
      case kError: o.error_share = atoi(optarg); break;
      case kWait: o.wait_share = atoi(optarg); break;
      case kSilent: o.silent_share = atoi(optarg); break;
      case kSilentLines: o.silent_lines = atoi(optarg); break;
      case kNoDeliver: o.deliver = false; break;
      case kUssdText: o.ussd_text = optarg; break;
      case kAcked: o.acked_path = optarg; break;
      case kSent: o.sent_path = optarg; break;
      case kRun: o.run = optarg; break;
      case kUssn: o.ussn_share = atoi(optarg); break;
      case kSeed: o.seed = static_cast<unsigned>(atol(optarg)); break;
      case kQuiet: o.quiet = true; break;
      case 'h':
      case kHelp: usage(stdout); return 0;
      case kVersion: printf("zovezeri-fleet-sim (zovezeri) %s\n", zovezeri::kVersion); return 0;
      default: usage(stderr); return 2;
    }
  }
  if (o.lines < 1 || o.rate < 0 || o.keepalive <= 0 || o.resend <= 0 || o.window < 1) {
    usage(stderr);
    return 2;
  }
  if (o.move_port < 0 || o.move_port > 65535 ||
      (o.move_port == 0 && (!o.move_server.empty() || o.move_after >= 0))) {
    fprintf(stderr, "zovezeri-fleet-sim: --move-server and --move-after need --move-port (1-65535)\n");
    return 2;
  }
  if (o.move_server.empty()) o.move_server = o.server;
  if (o.run.empty()) {
    std::random_device random;
    for (int i = 0; i < 4; ++i) o.run += static_cast<char>('a' + random() % 26);
  }
  if (o.run.find_first_of(" \t\n;") != std::string::npos) {
    fprintf(stderr, "zovezeri-fleet-sim: --run takes a name without blanks or ';'\n");
    return 2;
  }

  zovezeri::Config cfg;
  const bool need_db = o.create || o.from_db;
  if (o.port == 0 || need_db) {
    if (access(o.config.c_str(), R_OK) != 0 && (o.port == 0 || need_db)) {
      fprintf(stderr, "zovezeri-fleet-sim: cannot read %s (give --config, or --port without --create)\n",
              o.config.c_str());
      return 2;
    }
    zovezeri::getcfg(cfg, o.config.c_str());
    if (o.port == 0) o.port = cfg.phpport;
  }

  signal(SIGINT, on_signal);
  signal(SIGTERM, on_signal);
  signal(SIGUSR1, on_move_signal);
  Fleet fleet(o);
  std::vector<Line> lines;
  if (need_db) {
    lines = lines_from_db(o, cfg);
  } else {
    for (int i = 1; i <= o.lines; ++i) {
      Line l;
      char buf[64];
      snprintf(buf, sizeof buf, "%s%03d", o.prefix.c_str(), i);
      l.name = buf;
      snprintf(buf, sizeof buf, "pw%03d", i);
      l.password = buf;
      snprintf(buf, sizeof buf, "3361%07d", i);
      l.num = buf;
      snprintf(buf, sizeof buf, "20801%010d", i);
      l.imsi = buf;
      l.provider = o.provider;
      lines.push_back(l);
    }
  }
  if (lines.empty()) {
    fprintf(stderr, "zovezeri-fleet-sim: no lines to play\n");
    return 2;
  }
  for (size_t i = 0; i < lines.size(); ++i) {
    lines[i].mute = static_cast<int>(lines.size() - i) <= o.silent_lines;
    fleet.add_line(lines[i]);
  }
  if (!o.acked_path.empty()) {
    fleet.acked_ = fopen(o.acked_path.c_str(), "ae");
    if (fleet.acked_ == nullptr) {
      perror(o.acked_path.c_str());
      return 2;
    }
    setvbuf(fleet.acked_, nullptr, _IOLBF, 0);
  }
  if (!o.sent_path.empty()) {
    fleet.sent_ = fopen(o.sent_path.c_str(), "ae");
    if (fleet.sent_ == nullptr) {
      perror(o.sent_path.c_str());
      return 2;
    }
  }
  if (o.create) {
    // The server loads its registry from mivo: ask it to reload.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, o.bind.c_str(), &from.sin_addr);
    bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(o.port));
    inet_pton(AF_INET, o.server.c_str(), &to.sin_addr);
    sendto(fd, "mivo", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    close(fd);
    usleep(200000);
  }
  const int rc = fleet.run();
  if (fleet.acked_ != nullptr) fclose(fleet.acked_);
  return rc;
}
