// zovezeri_ctl: the operator's command tool.
//
//   zovezeri_ctl [options] COMMAND [ARGS]   send a web interface's command, print the reply
//   zovezeri_ctl [options] ping             a REMAIN probe: is the server serving?
//   zovezeri_ctl [options] status           the fleet's state from the database
//
// The server's UDP port and the database come from the web interface's
// settings file, as the server reads them. Exit status: 0 done, 1 usage or
// database error, 2 no reply within the time-out.
#include <arpa/inet.h>
#include <mysql.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/config.h"
#include "base/datagram.h"
#include "base/text.h"

namespace {

using zovezeri::Config;

const char* kUsage =
    "usage: zovezeri_ctl [-c FILE] [-H HOST] [-p PORT] [-t SECONDS] [--json] COMMAND [ARGS]\n"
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
    "  ping          a REMAIN probe: answered when the server serves\n"
    "Read from the database:\n"
    "  status        lines online and offline, open jobs, USSD jobs of the last hour\n"
    "\n"
    "  -c FILE     settings file (default inc/config.inc.php): $mivocronport and\n"
    "              the database ($dbhost, $dbuser, $dbpw, $dbname)\n"
    "  -H HOST     the server's IPv4 address (default 127.0.0.1); the server\n"
    "              serves commands only from loopback and $webhosts\n"
    "  -p PORT     the server's UDP port (default: from the settings file)\n"
    "  -t SECONDS  how long to wait for a reply (default 3)\n"
    "  --json      status as one JSON object\n"
    "  --version   print the version\n";

const char* const kCommands[] = {"mivo",        "CRON",     "CRON2",      "AUTO_SEND",
                                 "report_init", "recharge", "SYSTEM_SAVE"};

struct Options {
  std::string cfgfile = "inc/config.inc.php";
  std::string host = "127.0.0.1";
  int port = 0;
  int timeout = 3;
  bool json = false;
  std::vector<std::string> words;
};

int usage_error(const char* what) {
  fprintf(stderr, "zovezeri_ctl: %s\n%s", what, kUsage);
  return 1;
}

// ---- commands over UDP ----

// Sends `text` and prints the first reply. 0, or 2 when nothing answers.
int send_command(const Options& o, const std::string& text) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(o.port));
  if (inet_pton(AF_INET, o.host.c_str(), &to.sin_addr) != 1) {
    fprintf(stderr, "zovezeri_ctl: not an IPv4 address: %s\n", o.host.c_str());
    return 1;
  }
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    perror("zovezeri_ctl: socket");
    return 1;
  }
  // Connected: only the server's reply is taken, and a closed port is
  // reported at once (ICMP) instead of after the time-out.
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
      send(fd, text.data(), text.size(), 0) < 0) {
    fprintf(stderr, "zovezeri_ctl: cannot send to %s:%d: %s\n", o.host.c_str(), o.port,
            strerror(errno));
    close(fd);
    return 2;
  }
  pollfd p{fd, POLLIN, 0};
  int r = poll(&p, 1, o.timeout * 1000);
  char buf[zovezeri::kDatagramBytes + 1];
  ssize_t n = r > 0 ? recv(fd, buf, sizeof buf - 1, 0) : -1;
  const int err = errno;
  close(fd);
  if (n < 0) {
    fprintf(stderr,
            "zovezeri_ctl: no reply from %s:%d within %d s%s%s (is the server running on "
            "that port, and is this host loopback or in its $webhosts?)\n",
            o.host.c_str(), o.port, o.timeout, r > 0 ? ": " : "", r > 0 ? strerror(err) : "");
    return 2;
  }
  printf("%.*s\n", static_cast<int>(n), buf);
  return 0;
}

// ---- status from the database ----

using Table = std::vector<std::vector<std::string>>;

// Rows of a statement as texts ("" for NULL); false after printing the error.
bool query(MYSQL* db, const char* sql, Table* out) {
  if (mysql_query(db, sql) != 0) {
    fprintf(stderr, "zovezeri_ctl: %s\n  in: %s\n", mysql_error(db), sql);
    return false;
  }
  MYSQL_RES* res = mysql_store_result(db);
  if (res == nullptr) return true;
  const unsigned n = mysql_num_fields(res);
  while (MYSQL_ROW row = mysql_fetch_row(res)) {
    std::vector<std::string> r;
    for (unsigned i = 0; i < n; ++i) r.emplace_back(row[i] != nullptr ? row[i] : "");
    out->push_back(std::move(r));
  }
  mysql_free_result(res);
  return true;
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

std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      out += zovezeri::strprintf("\\u%04x", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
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

int status(const Options& o, const Config& cfg) {
  MYSQL* db = mysql_init(nullptr);
  unsigned timeout = static_cast<unsigned>(o.timeout);
  mysql_options(db, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  mysql_options(db, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  if (mysql_real_connect(db, cfg.mysqlhost.c_str(), cfg.user.c_str(), cfg.password.c_str(),
                         cfg.dbname.c_str(), 0, nullptr, 0) == nullptr) {
    fprintf(stderr, "zovezeri_ctl: cannot connect to database %s on %s: %s\n", cfg.dbname.c_str(),
            cfg.mysqlhost.c_str(), mysql_error(db));
    mysql_close(db);
    return 1;
  }
  Table lines, jobs, ussd;
  // `alive` is set by each keepalive and cleared by the silence check.
  const bool ok =
      query(db,
            "select id,name,if(alive<>0,'online','offline'),"
            "ifnull(date_format(keepalive_time,'%Y-%m-%d %H:%i:%s'),''),`signal`,gsm_status,"
            "bal from mivo order by alive<>0 desc,id",
            &lines) &&
      // Open jobs: `over` 0 queued, 1 sending. A destination is sent
      // (`over`=1), failed (an error number) or pending.
      query(db,
            "select m.id,m.type,m.`over`,ifnull(date_format(m.time,'%Y-%m-%d %H:%i:%s'),''),"
            "count(s.id),ifnull(sum(s.`over`=1),0),"
            "ifnull(sum(s.`over`=0 and s.error_no is not null),0),"
            "ifnull(sum(s.`over`=0 and s.error_no is null),0) "
            "from message m left join sends s on s.messageid=m.id "
            "where m.`over`<2 group by m.id order by m.id",
            &jobs) &&
      query(db,
            "select id,date_format(INSERTTIME,'%Y-%m-%d %H:%i:%s'),TERMID,type,USSD_MSG,"
            "if(ERROR_MSG<>'','failed',if(USSD_RETURN<>'','answered','sent')),"
            "if(ERROR_MSG<>'',ERROR_MSG,USSD_RETURN) from USSD "
            "where INSERTTIME>=now()-interval 1 hour order by id",
            &ussd);
  mysql_close(db);
  if (!ok) return 1;

  if (o.json) {
    size_t online = 0;
    for (const auto& l : lines) online += l[2] == "online";
    printf("{\"lines_online\":%zu,\"lines_offline\":%zu,\"lines\":%s,\"open_jobs\":%s,"
           "\"ussd_last_hour\":%s}\n",
           online, lines.size() - online,
           json_rows({"id#", "name", "state", "last_keepalive", "signal#", "gsm_status",
                      "balance#"},
                     lines)
               .c_str(),
           json_rows({"id#", "type#", "over#", "started", "destinations#", "sent#", "failed#",
                      "pending#"},
                     jobs)
               .c_str(),
           json_rows({"id#", "time", "line", "type#", "ussd", "result", "reply"}, ussd).c_str());
    return 0;
  }
  print_table("lines",
              {"ID", "NAME", "STATE", "LAST KEEPALIVE", "SIGNAL", "GSM", "BALANCE"}, lines);
  printf("\n");
  print_table("open jobs",
              {"ID", "TYPE", "OVER", "STARTED", "DESTINATIONS", "SENT", "FAILED", "PENDING"},
              jobs);
  printf("\n");
  print_table("USSD jobs of the last hour",
              {"ID", "TIME", "LINE", "TYPE", "USSD", "RESULT", "REPLY"}, ussd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  bool port_given = false, cfg_given = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (a == "--help" || a == "-h") {
      fputs(kUsage, stdout);
      return 0;
    } else if (a == "--version") {
      printf("zovezeri_ctl %s\n", zovezeri::kVersion);
      return 0;
    } else if (a == "--json") {
      o.json = true;
    } else if (a == "-c" || a == "-H" || a == "-p" || a == "-t") {
      const char* v = value();
      if (v == nullptr) return usage_error(("missing value after " + a).c_str());
      if (a == "-c") {
        o.cfgfile = v;
        cfg_given = true;
      }
      if (a == "-H") o.host = v;
      if (a == "-p") {
        o.port = zovezeri::to_int_saturated(v);
        port_given = true;
      }
      if (a == "-t") o.timeout = zovezeri::to_int_saturated(v);
    } else if (!a.empty() && a[0] == '-' && o.words.empty()) {
      return usage_error(("unknown option " + a).c_str());
    } else {
      o.words.push_back(a);
    }
  }
  if (o.words.empty()) return usage_error("no command");
  if (o.timeout < 1 || o.timeout > 3600) return usage_error("-t takes 1 to 3600 seconds");

  // The settings file as the server reads it, without its echo of each line.
  Config cfg;
  if (FILE* f = fopen(o.cfgfile.c_str(), "re")) {
    char line[3500];
    while (fgets(line, sizeof line, f) != nullptr) zovezeri::apply_config_line(cfg, line);
    fclose(f);
  } else if (cfg_given || !port_given || o.words[0] == "status") {
    fprintf(stderr, "zovezeri_ctl: %s not readable, using the defaults\n", o.cfgfile.c_str());
  }
  if (!port_given) o.port = cfg.phpport;
  if (o.port < 1 || o.port > 65535) return usage_error("no valid UDP port (-p or $mivocronport)");

  const std::string& cmd = o.words[0];
  if (cmd == "status") {
    if (o.words.size() != 1) return usage_error("status takes no arguments");
    return status(o, cfg);
  }
  if (o.json) return usage_error("--json goes with status");
  if (cmd == "ping") {
    if (o.words.size() != 1) return usage_error("ping takes no arguments");
    return send_command(o, "REMAIN:0;zovezeri_ctl");
  }
  if (cmd == "START") {
    if (o.words.size() != 4) return usage_error("START takes JOB HOST PORT");
    return send_command(o, "START " + o.words[1] + " " + o.words[2] + " " + o.words[3]);
  }
  for (const char* known : kCommands) {
    if (cmd != known) continue;
    if (o.words.size() != 1) return usage_error((cmd + " takes no arguments").c_str());
    return send_command(o, cmd);
  }
  return usage_error(("unknown command " + cmd).c_str());
}
