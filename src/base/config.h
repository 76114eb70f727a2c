// The command line and the configuration file.
//
// zovezeri [-d] [configuration file [log file]]
// The configuration file is the web interface's settings file, read as lines
// of the form $key='value'; the database connection, the UDP port, the
// addresses the web interface's commands may come from and the metrics port
// are taken from it.
#pragma once

#include <netinet/in.h>

#include <string>
#include <string_view>
#include <vector>

namespace zovezeri {

inline constexpr int sms_server_version = 1;
// Longest instance name, as the database keeps it.
inline constexpr size_t kInstanceBytes = 64;

#ifndef ZOVEZERI_VERSION
#define ZOVEZERI_VERSION "unknown"
#endif
// The release, as the package and `zovezeri --version` name it.
inline constexpr const char* kVersion = ZOVEZERI_VERSION;

struct Config {
  std::string logfile = "dopost.log";
  std::string cfgfile = "inc/config.inc.php";
  std::string mysqlhost = "localhost";
  std::string user = "mivo";
  std::string password = "dudu";
  std::string dbname = "mivo";
  int phpport = 44444;
  std::string charset = "utf8";
  // `$webhosts`: addresses besides loopback whose web commands are served.
  std::vector<in_addr_t> webhosts;
  // `$metricsport`: TCP port of the metrics on 127.0.0.1; 0 serves none.
  int metricsport = 0;
  // What reading the file found wrong (a file that cannot be read, a
  // setting left out), for the log; the defaults stay.
  std::vector<std::string> warnings;
  // `$rechargecooldown`: seconds after a confirmed recharge in which a low
  // balance of that line warns nobody and spends no card; 0 switches it off.
  int rechargecooldown = 900;
  // `$instance`: this server's name among the instances that share one
  // database (at most 64 bytes); empty in the file means the host name.
  std::string instance;
  // `$peers`: the other instances ("host:port" list), to which the web
  // interface's commands are passed on.
  std::vector<sockaddr_in> peers;
};

// The instance name when `$instance` gives none: the host name, cut to 64
// bytes ("zovezeri" when it cannot be read).
std::string default_instance_name();

// Reads "host:port, host:port" (an IPv4 address or a name that resolves to
// one). An entry without a port from 1 to 65535, or whose host cannot be
// resolved, is left out and named in `*skipped`.
std::vector<sockaddr_in> parse_peers(std::string_view text, std::vector<std::string>* skipped);

struct CommandLine {
  // "--version" or "--help" as the only argument: print and end, no daemon.
  // An argument that begins with "--" and is neither is a usage error.
  enum Action { kServe, kVersion, kHelp, kUsageError };
  Action action = kServe;
  bool debug = false;
  // The worker's vector: [configuration file [log file [ignored ...]]].
  std::vector<std::string> real_argv;
  std::string bad_option;  // the argument of a usage error
};

CommandLine parse_cmdline(int argc, const char* const* argv);

// What `zovezeri --help` prints.
const char* usage_text();

// Applies one line of the file to `cfg`; returns true when a known key matched.
bool apply_config_line(Config& cfg, const char* line);

// Reads the configuration file (`path`, or cfg.cfgfile when null). A file
// that cannot be opened leaves the defaults and a warning. Each line read is
// echoed to standard error as "read:<line>" ($dbpw's value masked).
void getcfg(Config& cfg, const char* path);

}  // namespace zovezeri
