#include "base/config.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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
  } else if (key == "$rechargecooldown") {
    const int seconds = to_int_saturated(value.c_str());
    cfg.rechargecooldown = seconds > 0 ? seconds : 0;
  } else {
    return false;
  }
  return true;
}

void getcfg(Config& cfg, const char* path) {
  const char* file = path != nullptr ? path : cfg.cfgfile.c_str();
  FILE* f = fopen(file, "re");
  if (f == nullptr) {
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
}

}  // namespace zovezeri
