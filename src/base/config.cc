#include "base/config.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include "base/text.h"
#include "base/webhosts.h"

namespace zovezeri {

CommandLine parse_cmdline(int argc, const char* const* argv) {
  CommandLine cl;
  if (argc == 2 && strcmp(argv[1], "--version") == 0) {
    cl.action = CommandLine::kVersion;
    return cl;
  }
  if (argc == 2 && strcmp(argv[1], "--help") == 0) {
    cl.action = CommandLine::kHelp;
    return cl;
  }
  int first = 1;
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
  return "usage: zovezeri [-d] [configuration file [log file]]\n"
         "       zovezeri --version | --help\n"
         "\n"
         "The SMS server of a fleet of GSM gateway lines. It detaches and a\n"
         "supervisor restarts its worker 1 second after every exit.\n"
         "\n"
         "  -d                  keep standard output and error (debug); only as the\n"
         "                      first argument\n"
         "  configuration file  the web interface's settings file, lines of the form\n"
         "                      $key='value' (default inc/config.inc.php): $dbhost,\n"
         "                      $dbuser, $dbpw, $dbname, $mivocronport, $webhosts,\n"
         "                      $metricsport\n"
         "  log file            default dopost.log, rotated to dopost0.log\n"
         "  --version           print the version and end\n"
         "  --help              print this text and end\n";
}

// The line is matched as "%[^=]='%[^']'": the key is everything before the
// first '=', which must be followed at once by a quote; the value runs to the
// next quote. A matching key with empty or missing quotes gives "".
bool apply_config_line(Config& cfg, const char* line) {
  const char* eq = strchr(line, '=');
  if (eq == nullptr || eq == line) return false;
  std::string key(line, eq - line);
  std::string value;
  if (eq[1] == '\'') {
    const char* start = eq + 2;
    const char* end = strchr(start, '\'');
    if (end != nullptr) value.assign(start, end - start);
  }
  if (key == "$dbhost") {
    cfg.mysqlhost = value;
  } else if (key == "$dbuser") {
    cfg.user = value;
  } else if (key == "$dbpw") {
    cfg.password = value;
  } else if (key == "$dbname") {
    cfg.dbname = value;
  } else if (key == "$mivocronport") {
    cfg.phpport = to_int_saturated(value.c_str());
  } else if (key == "$charset") {
    cfg.charset = value;
  } else if (key == "$webhosts") {
    std::vector<std::string_view> skipped;
    cfg.webhosts = parse_webhosts(value, &skipped);
    for (std::string_view s : skipped) {
      fprintf(stderr, "webhosts: left out: %.*s\n", static_cast<int>(s.size()), s.data());
      cfg.warnings.push_back("$webhosts: left out: " + loggable(s));
    }
  } else if (key == "$metricsport") {
    const int port = to_int_saturated(value.c_str());
    cfg.metricsport = port > 0 && port <= 65535 ? port : 0;
    if (cfg.metricsport == 0 && !value.empty())
      cfg.warnings.push_back("$metricsport: not a port: " + loggable(value) + " (no metrics)");
  } else if (key == "$instance") {
    cfg.instance = value.substr(0, utf8_cut_len(value, kInstanceBytes));
  } else if (key == "$peers") {
    std::vector<std::string> skipped;
    cfg.peers = parse_peers(value, &skipped);
    for (const std::string& s : skipped) cfg.warnings.push_back("$peers: left out: " + s);
  } else if (key == "$rechargecooldown") {
    const int seconds = to_int_saturated(value.c_str());
    cfg.rechargecooldown = seconds > 0 ? seconds : 0;
  } else {
    return false;
  }
  return true;
}

std::string default_instance_name() {
  char host[256] = "";
  if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') return "zovezeri";
  const std::string_view h(host, strnlen(host, sizeof host));
  return std::string(h.substr(0, utf8_cut_len(h, kInstanceBytes)));
}

std::vector<sockaddr_in> parse_peers(std::string_view text, std::vector<std::string>* skipped) {
  std::vector<sockaddr_in> out;
  while (!text.empty()) {
    const size_t comma = text.find(',');
    const std::string_view entry = trim_blanks(text.substr(0, comma));
    text.remove_prefix(comma == std::string_view::npos ? text.size() : comma + 1);
    if (entry.empty()) continue;
    const size_t colon = entry.rfind(':');
    const std::string host(entry.substr(0, colon == std::string_view::npos ? 0 : colon));
    const std::string port_text(colon == std::string_view::npos ? "" : entry.substr(colon + 1));
    const int32_t port = to_int_saturated(port_text.c_str());
    sockaddr_in a{};
    a.sin_family = AF_INET;
    bool ok = !host.empty() && port > 0 && port <= 65535 &&
              std::to_string(port) == port_text;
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

void getcfg(Config& cfg, const char* path) {
  const char* file = path != nullptr ? path : cfg.cfgfile.c_str();
  FILE* f = fopen(file, "re");
  if (f == nullptr) {
    if (cfg.instance.empty()) cfg.instance = default_instance_name();
    cfg.warnings.push_back(strprintf("configuration file %s cannot be read (%s): defaults used",
                                     file, strerror(errno)));
    return;
  }
  char buf[3500];
  while (fgets(buf, sizeof buf, f) != nullptr) {
    // The password is not echoed.
    if (strncmp(buf, "$dbpw=", 6) == 0) {
      fprintf(stderr, "read:$dbpw='****'\n");
    } else {
      fprintf(stderr, "read:%s", buf);
    }
    apply_config_line(cfg, buf);
  }
  fclose(f);
  if (cfg.instance.empty()) cfg.instance = default_instance_name();
}

}  // namespace zovezeri
