/*
 * Reads the command line and the web interface's PHP-style settings file into a Config.
 * read_settings reads the file line by line, echoes it with secrets masked, and hands each line to
 * apply_config_line. That function checks the value against setting_limit, then parses it per key;
 * bad values become warnings, while a $dbhost with no usable host or a bad $instance goes into
 * cfg.refused. getcfg is the entry point and fills in an instance name even when the file cannot
 * be read. The host and peer list parsers turn comma-separated text into addresses.
 */
#include "base/config.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include "base/text.h"
#include "base/webhosts.h"

namespace zovezeri {

CommandLine parse_cmdline(int argc, const char* const* argv) {
  CommandLine cl;
  // --version and --help count only as the sole argument; anywhere else the loop below lets them
  // through as ordinary words.
  if (argc == 2 && strcmp(argv[1], "--version") == 0) {
    cl.action = CommandLine::kVersion;
    return cl;
  }
  if (argc == 2 && strcmp(argv[1], "--help") == 0) {
    cl.action = CommandLine::kHelp;
    return cl;
  }
  int first = 1;
  // -d counts only in first place; real_argv then skips both it and the program name, so "zovezeri
  // -d my.cfg" leaves just "my.cfg".
  if (argc > 1 && strcmp(argv[1], "-d") == 0) {
    cl.debug = true;
    first = 2;
  }
  // "--bogus" is no settings file: a mistyped option must not start a
  // daemon. A single-dash word keeps its old meaning (a file name).
  for (int i = 1; i < argc; ++i) {
    if (strncmp(argv[i], "--", 2) == 0 && strcmp(argv[i], "--help") != 0 &&
        strcmp(argv[i], "--version") != 0) {
      cl.action = CommandLine::kUsageError;
      cl.bad_option = argv[i];
      return cl;
    }
  }
  for (int i = first; i < argc; ++i) cl.real_argv.emplace_back(argv[i]);
  return cl;
}

const char* usage_text() {
  return "Usage: zovezeri [-d] [configuration file [log file]]\n"
         "  or:  zovezeri --version | --help\n"
         "\n"
         "The SMS server of a fleet of GSM gateway lines. It detaches and a\n"
         "supervisor restarts its worker 1 second after every exit.\n"
         "\n"
         "  -d                  keep standard output and error (debug); only as the\n"
         "                      first argument\n"
         "  configuration file  the web interface's settings file, lines of the form\n"
         "                      $key='value' (default inc/config.inc.php): $dbhost,\n"
         "                      $dbuser, $dbpw, $dbname, $mivocronport, $webhosts,\n"
         "                      $metricsport, $rechargecooldown, $dbtimeout,\n"
         "                      $instance, $peers, $webhooks\n"
         "  log file            default dopost.log, rotated to dopost0.log\n"
         "  --version           print the version and end\n"
         "  --help              print this text and end\n"
         "\n"
         "Start it in the web interface's folder: the scripts it starts for every SMS\n"
         "are there. SIGTERM, SIGINT or SIGHUP to the supervisor stops the worker and\n"
         "then the supervisor; a signal to the worker alone ends only the worker, which\n"
         "is started again. Under systemd (a notify service) it stays in front.\n"
         "Exit status 2: a usage error, or settings it cannot start with.\n";
}

size_t setting_limit(std::string_view key) {
  // Each known key with its byte limit; a key not listed gives 0, which apply_config_line takes as
  // a line to ignore. Keys must match exactly, '$' included.
  static const std::pair<std::string_view, size_t> kLimits[] = {
      {"$dbhost", kSettingBytes},       {"$dbuser", kDbUserBytes},
      {"$dbpw", kSettingBytes},         {"$dbname", kDbNameBytes},
      {"$mivocronport", kNumberSettingBytes}, {"$charset", kCharsetBytes},
      {"$webhosts", kSettingBytes},     {"$metricsport", kNumberSettingBytes},
      {"$instance", kInstanceBytes},    {"$peers", kSettingBytes},
      {"$rechargecooldown", kNumberSettingBytes},
      {"$dbtimeout", kNumberSettingBytes},
      {"$webhooks", kWebhooksBytes},    {"$webhooksecret", kSettingBytes},
      {"$webhookmaxage", kNumberSettingBytes},
      {"$apiport", kNumberSettingBytes}, {"$apibind", kApiBindBytes},
      {"$smppport", kNumberSettingBytes}, {"$smppbind", kApiBindBytes},
      {"$smppmaxbinds", kNumberSettingBytes}, {"$smpprate", kNumberSettingBytes},
      {"$smppdcs0", kWebhooksBytes},
  };
  for (const auto& [k, n] : kLimits)
    if (k == key) return n;
  return 0;
}

std::string instance_name_problem(std::string_view name) {
  // An empty name passes here. The length is checked first, then blanks at either end, which get
  // their own message although the character test would refuse them too.
  if (name.size() > kInstanceBytes)
    return strprintf("%zu bytes, at most %zu", name.size(), kInstanceBytes);
  if (!name.empty() && (name.front() == ' ' || name.front() == '\t' || name.back() == ' ' ||
                        name.back() == '\t'))
    return "blanks at an end";
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_' || c == '.';
    if (!ok) return "a character other than letters, digits, '-', '_' and '.'";
  }
  return "";
}

namespace {

// A port written as digits only, 1 to 65535.
std::optional<int> strict_port(std::string_view text) {
  // At most five digits keeps stoi from overflowing. Leading zeros pass, so "08080" is 8080, while
  // "0", "65536", "+80" and "" give no port.
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  const int p = std::stoi(std::string(text));
  if (p < 1 || p > 65535) return std::nullopt;
  return p;
}

}  // namespace

// The line is matched as "%[^=]='%[^']'": the key is everything before the
// first '=', which must be followed at once by a quote; the value runs to the
// next quote. A matching key with empty or missing quotes gives "". A value
// longer than its setting allows is refused: the setting stays as it was and
// a warning names it.
bool apply_config_line(Config& cfg, const char* line) {
  // The key is taken verbatim up to the first '=', so leading blanks or a space before '=' make it
  // an unknown key. Only a quote directly after '=' opens a value, and whatever follows the
  // closing quote (the ';', the newline) is ignored.
  const char* eq = strchr(line, '=');
  if (eq == nullptr || eq == line) return false;
  std::string key(line, eq - line);
  std::string value;
  if (eq[1] == '\'') {
    const char* start = eq + 2;
    const char* end = strchr(start, '\'');
    if (end != nullptr) value.assign(start, end - start);
  }
  const size_t limit = setting_limit(key);
  // An unknown key returns false; a known key returns true even when its value is refused or
  // warned about.
  if (limit == 0) return false;
  if (value.size() > limit) {
    const std::string why = strprintf("%s: a value of %zu bytes refused (at most %zu)",
                                      key.c_str(), value.size(), limit);
    // An over-long $instance is recorded in refused, unlike every other key, whose earlier value
    // simply stays.
    if (key == "$instance") {
      cfg.refused[key] = why;
    } else {
      cfg.warnings.push_back(why + "; the setting stays as it was");
    }
    return true;
  }
  if (key == "$dbhost") {
    std::vector<std::string> skipped;
    const std::vector<DbHost> hosts = usable_db_hosts(value, &skipped);
    for (const std::string& e : skipped) cfg.warnings.push_back("$dbhost: left out: " + e);
    // An empty or blank $dbhost is not refused and clears an earlier refusal; the value is stored
    // as written in every case, and connect_database parses it again.
    if (hosts.empty() && !trim_blanks(value).empty()) {
      cfg.refused[key] = "$dbhost: no host in '" + loggable(value) + "' can be used";
    } else {
      cfg.refused.erase(key);
    }
    cfg.mysqlhost = value;
  } else if (key == "$dbuser") {
    cfg.user = value;
  } else if (key == "$dbpw") {
    cfg.password = value;
  } else if (key == "$dbname") {
    cfg.dbname = value;
  } else if (key == "$mivocronport") {
    // Keys differ on a bad value: $mivocronport, $apibind, $smppbind and the range-checked numbers
    // keep their earlier value, while $metricsport, $apiport and $smppport fall to 0 and warn only
    // when the value was not empty.
    if (const std::optional<int> port = strict_port(value)) {
      cfg.phpport = *port;
    } else {
      cfg.warnings.push_back("$mivocronport: not a port: '" + loggable(value) + "' (" +
                             std::to_string(cfg.phpport) + " kept)");
    }
  } else if (key == "$charset") {
    cfg.charset = value;
  } else if (key == "$webhosts") {
    std::vector<std::string_view> skipped;
    cfg.webhosts = parse_webhosts(value, &skipped);
    for (std::string_view s : skipped) {
      // Skipped web hosts are also printed to standard error at once, besides the warning.
      fprintf(stderr, "webhosts: left out: %.*s\n", static_cast<int>(s.size()), s.data());
      cfg.warnings.push_back("$webhosts: left out: " + loggable(s));
    }
  } else if (key == "$metricsport") {
    const std::optional<int> port = strict_port(value);
    cfg.metricsport = port.value_or(0);
    if (!port && !value.empty())
      cfg.warnings.push_back("$metricsport: not a port: " + loggable(value) + " (no metrics)");
  } else if (key == "$apiport") {
    const std::optional<int> port = strict_port(value);
    cfg.apiport = port.value_or(0);
    if (!port && !value.empty())
      cfg.warnings.push_back("$apiport: not a port: " + loggable(value) + " (no API)");
  } else if (key == "$apibind") {
    in_addr a{};
    if (inet_pton(AF_INET, value.c_str(), &a) == 1) {
      cfg.apibind = value;
    } else {
      cfg.warnings.push_back("$apibind: not an IPv4 address: '" + loggable(value) + "' (" +
                             cfg.apibind + " kept)");
    }
  } else if (key == "$smppport") {
    const std::optional<int> port = strict_port(value);
    cfg.smppport = port.value_or(0);
    if (!port && !value.empty())
      cfg.warnings.push_back("$smppport: not a port: " + loggable(value) + " (no SMPP)");
  } else if (key == "$smppbind") {
    in_addr a{};
    if (inet_pton(AF_INET, value.c_str(), &a) == 1) {
      cfg.smppbind = value;
    } else {
      cfg.warnings.push_back("$smppbind: not an IPv4 address: '" + loggable(value) + "' (" +
                             cfg.smppbind + " kept)");
    }
  } else if (key == "$smppmaxbinds") {
    // The number is what to_int_saturated makes of the text; a value outside 1 to 1000 keeps the
    // earlier count, which the warning names.
    const int n = to_int_saturated(value.c_str());
    if (n >= 1 && n <= 1000) {
      cfg.smppmaxbinds = n;
    } else {
      cfg.warnings.push_back("$smppmaxbinds: '" + loggable(value) + "' is not 1 to 1000; " +
                             std::to_string(cfg.smppmaxbinds) + " kept");
    }
  } else if (key == "$smpprate") {
    const int n = to_int_saturated(value.c_str());
    if (n >= 0 && n <= 1000000) {
      cfg.smpprate = n;
    } else {
      cfg.warnings.push_back("$smpprate: '" + loggable(value) + "' is not 0 to 1000000; " +
                             std::to_string(cfg.smpprate) + " kept");
    }
  } else if (key == "$smppdcs0") {
    // Only the exact word "latin1" sets this; "gsm", an empty value and any other word all leave
    // it false.
    cfg.smpp_dcs0_latin1 = value == "latin1";
    if (!value.empty() && value != "latin1" && value != "gsm")
      cfg.warnings.push_back("$smppdcs0: '" + loggable(value) +
                             "' is neither 'gsm' nor 'latin1'; data_coding 0 is read as GSM 7-bit");
  } else if (key == "$instance") {
    const std::string problem = instance_name_problem(value);
    if (problem.empty()) {
      cfg.instance = value;
      cfg.refused.erase(key);
    } else {
      cfg.refused[key] = "$instance '" + loggable(value) + "' refused: " + problem +
                         " (an instance name is letters, digits, '-', '_' and '.', at most " +
                         std::to_string(kInstanceBytes) + " bytes)";
    }
  } else if (key == "$peers") {
    std::vector<std::string> skipped;
    cfg.peers = parse_peers(value, &skipped);
    for (const std::string& s : skipped) cfg.warnings.push_back("$peers: left out: " + s);
  } else if (key == "$rechargecooldown") {
    // Zero, negative values and whatever to_int_saturated makes of a non-number give a cool-down
    // of 0, without a warning.
    const int seconds = to_int_saturated(value.c_str());
    cfg.rechargecooldown = seconds > 0 ? seconds : 0;
  } else if (key == "$dbtimeout") {
    const int seconds = to_int_saturated(value.c_str());
    if (seconds >= 1 && seconds <= 3600) {
      cfg.dbtimeout = seconds;
    } else {
      cfg.warnings.push_back("$dbtimeout: '" + value + "' is not 1 to 3600 seconds; " +
                             std::to_string(cfg.dbtimeout) + " kept");
    }
  } else if (key == "$webhooks") {
    cfg.webhooks = value;
    // Any value other than empty or "native" is still stored; the warning says the script is used
    // instead.
    if (!value.empty() && value != "native")
      cfg.warnings.push_back("$webhooks: '" + loggable(value) +
                             "' is not 'native'; the web interface's send_json.php is started");
  } else if (key == "$webhooksecret") {
    cfg.webhooksecret = value;
  } else if (key == "$webhookmaxage") {
    const int hours = to_int_saturated(value.c_str());
    if (hours >= 1 && hours <= 8760) {
      cfg.webhookmaxage = hours;
    } else {
      cfg.warnings.push_back("$webhookmaxage: '" + loggable(value) + "' is not 1 to 8760 hours; " +
                             std::to_string(cfg.webhookmaxage) + " kept");
    }
  }
  return true;
}

std::string default_instance_name() {
  char host[256] = "";
  // The array starts all zero and gethostname may fill only 255 bytes, so a name cut at the end of
  // the buffer still ends in a zero byte.
  if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') return "zovezeri";
  // A host name is letters, digits, '-' and '.'; anything else (an odd
  // container name) becomes '-', so the default is always a valid name.
  std::string name(host, strnlen(host, sizeof host));
  // Each byte is tested on its own, so "web host_1" becomes "web-host_1"; the result is then cut
  // to kInstanceBytes.
  for (char& c : name)
    if (!instance_name_problem(std::string_view(&c, 1)).empty()) c = '-';
  name.resize(std::min(name.size(), kInstanceBytes));
  return name;
}

std::vector<DbHost> usable_db_hosts(std::string_view list, std::vector<std::string>* skipped) {
  std::vector<DbHost> out;
  bool empty_named = false;
  auto skip = [&](std::string_view e) {
    if (skipped != nullptr) skipped->push_back(loggable(e));
  };
  // Entries are split on commas and trimmed, and several empty ones are reported once. "db1:3307,
  // [::1], ,x:y" gives db1 on 3307 and ::1 with its default port, and skips "(an empty entry)" and
  // "x:y", whose port is not digits.
  while (!list.empty()) {
    const size_t comma = list.find(',');
    const std::string_view e = trim_blanks(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (e.empty()) {
      if (!empty_named && skipped != nullptr) skipped->push_back("(an empty entry)");
      empty_named = true;
      continue;
    }
    DbHost h;
    std::string_view port;
    bool has_port = false;
    if (e.front() == '[') {  // [v6 address] or [v6 address]:port
      const size_t close = e.find(']');
      if (close == std::string_view::npos) {
        skip(e);
        continue;
      }
      h.host = std::string(e.substr(1, close - 1));
      in6_addr a6{};
      const std::string_view rest = e.substr(close + 1);
      // Text after ']' must be empty or begin with ':', so "[::1]x" is skipped and "[::1]:" is
      // left to fail the port check.
      if (h.host.empty() || inet_pton(AF_INET6, h.host.c_str(), &a6) != 1 ||
          (!rest.empty() && rest.front() != ':')) {
        skip(e);
        continue;
      }
      if (!rest.empty()) {
        port = rest.substr(1);
        has_port = true;
      }
    } else if (const size_t colon = e.find(':'); colon == std::string_view::npos) {
      h.host = std::string(e);  // a name or an IPv4 address
    } else if (e.find(':', colon + 1) == std::string_view::npos) {
      h.host = std::string(e.substr(0, colon));
      port = e.substr(colon + 1);
      has_port = true;
    } else {
      // Several colons: a bare v6 address, or nothing usable ("a:b:c:d").
      in6_addr a6{};
      h.host = std::string(e);
      if (inet_pton(AF_INET6, h.host.c_str(), &a6) != 1) {
        skip(e);
        continue;
      }
    }
    // Catches ":3307", whose part before the colon is empty.
    if (h.host.empty()) {
      skip(e);
      continue;
    }
    if (has_port) {
      const std::optional<int> p = strict_port(port);
      if (!p) {
        skip(e);
        continue;
      }
      h.port = static_cast<unsigned>(*p);
    }
    out.push_back(std::move(h));
  }
  return out;
}

std::vector<DbHost> parse_db_hosts(std::string_view list, std::vector<std::string>* skipped) {
  std::vector<DbHost> out = usable_db_hosts(list, skipped);
  // An empty or wholly unusable list falls back to localhost with port 0, which tells the client
  // library to use its default port.
  if (out.empty()) out.push_back(DbHost{"localhost", 0});
  return out;
}

std::vector<sockaddr_in> parse_peers(std::string_view text, std::vector<std::string>* skipped) {
  std::vector<sockaddr_in> out;
  while (!text.empty()) {
    const size_t comma = text.find(',');
    const std::string_view entry = trim_blanks(text.substr(0, comma));
    text.remove_prefix(comma == std::string_view::npos ? text.size() : comma + 1);
    if (entry.empty()) continue;
    // The port follows the last colon and must read back unchanged through to_string, so "080" and
    // "80x" are refused; an entry without a colon has no host and is skipped.
    const size_t colon = entry.rfind(':');
    const std::string host(entry.substr(0, colon == std::string_view::npos ? 0 : colon));
    const std::string port_text(colon == std::string_view::npos ? "" : entry.substr(colon + 1));
    const int32_t port = to_int_saturated(port_text.c_str());
    sockaddr_in a{};
    a.sin_family = AF_INET;
    bool ok = !host.empty() && port > 0 && port <= 65535 &&
              std::to_string(port) == port_text;
    // A dotted address is used as it is; any other host is looked up once, here, for IPv4, and its
    // first address is kept.
    if (ok && inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) {
      addrinfo hints{};
      hints.ai_family = AF_INET;
      hints.ai_socktype = SOCK_DGRAM;
      addrinfo* res = nullptr;
      ok = getaddrinfo(host.c_str(), nullptr, &hints, &res) == 0 && res != nullptr;
      if (ok) a.sin_addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
      if (res != nullptr) freeaddrinfo(res);
    }
    if (!ok) {
      if (skipped != nullptr) skipped->push_back(loggable(entry));
      continue;
    }
    a.sin_port = htons(static_cast<uint16_t>(port));
    out.push_back(a);
  }
  return out;
}

bool read_settings(Config& cfg, const char* path, FILE* echo) {
  // The "e" mode opens the file close-on-exec, so child processes do not inherit it.
  FILE* f = fopen(path, "re");
  if (f == nullptr) return false;
  struct stat st {};
  // A directory is refused here with EISDIR before any line is read.
  if (fstat(fileno(f), &st) == 0 && S_ISDIR(st.st_mode)) {
    fclose(f);
    errno = EISDIR;
    return false;
  }
  char* line = nullptr;
  size_t cap = 0;
  // Inside a password that goes on past its line (a PHP string may): every
  // line up to its closing quote is masked.
  bool in_password = false;
  while (getline(&line, &cap, f) != -1) {
    if (echo != nullptr) {
      // The web-hook secret is masked as the password is.
      const size_t key_len = strncmp(line, "$dbpw=", 6) == 0            ? 6
                             : strncmp(line, "$webhooksecret=", 15) == 0 ? 15
                                                                         : 0;
      // For the two secrets only the key and '****' are echoed. in_password is set when the
      // opening quote has no closing quote on the same line, and each following line prints '****'
      // until one contains a quote.
      if (key_len != 0) {
        fprintf(echo, "read:%.*s'****'\n", static_cast<int>(key_len), line);
        in_password = line[key_len] == '\'' && strchr(line + key_len + 1, '\'') == nullptr;
      } else if (in_password) {
        fprintf(echo, "read:****\n");
        in_password = strchr(line, '\'') == nullptr;
      } else {
        fprintf(echo, "read:%s", line);
      }
    }
    // Every line is applied whether it was echoed or masked.
    apply_config_line(cfg, line);
  }
  const bool failed = ferror(f) != 0;
  // errno is saved before free and fclose, which may change it, so the caller still sees the read
  // error.
  const int err = errno;
  free(line);
  fclose(f);
  if (failed) {
    errno = err;
    return false;
  }
  return true;
}

void getcfg(Config& cfg, const char* path) {
  const char* file = path != nullptr ? path : cfg.cfgfile.c_str();
  if (!read_settings(cfg, file, stderr)) {
    // The host-based default fills in whenever no $instance was set, whether or not the file was
    // read.
    if (cfg.instance.empty()) cfg.instance = default_instance_name();
    cfg.warnings.push_back(strprintf("configuration file %s cannot be read (%s): defaults used",
                                     file, strerror(errno)));
    return;
  }
  if (cfg.instance.empty()) cfg.instance = default_instance_name();
}

}  // namespace zovezeri
