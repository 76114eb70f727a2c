#include "base/config.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/text.h"
#include "base/webhosts.h"

namespace zovezeri {

CommandLine parse_cmdline(int argc, const char* const* argv) {
  CommandLine cl;
  int first = 1;
  if (argc > 1 && strcmp(argv[1], "-d") == 0) {
    cl.debug = true;
    first = 2;
  }
  for (int i = first; i < argc; ++i) cl.real_argv.emplace_back(argv[i]);
  return cl;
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
    for (std::string_view s : skipped)
      fprintf(stderr, "webhosts: left out: %.*s\n", static_cast<int>(s.size()), s.data());
  } else if (key == "$metricsport") {
    const int port = to_int_saturated(value.c_str());
    cfg.metricsport = port > 0 && port <= 65535 ? port : 0;
  } else {
    return false;
  }
  return true;
}

void getcfg(Config& cfg, const char* path) {
  FILE* f = fopen(path != nullptr ? path : cfg.cfgfile.c_str(), "re");
  if (f == nullptr) return;
  char buf[3500];
  while (fgets(buf, sizeof buf, f) != nullptr) {
    fprintf(stderr, "read:%s", buf);
    apply_config_line(cfg, buf);
  }
  fclose(f);
}

}  // namespace zovezeri
