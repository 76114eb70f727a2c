// The command line and the configuration file.
//
// zovezeri [-d] [configuration file [log file]]
// The configuration file is the web interface's settings file, read as lines
// of the form $key='value'; the database connection, the UDP port, the
// addresses the web interface's commands may come from and the metrics port
// are taken from it.
#pragma once

#include <netinet/in.h>

#include <cstdio>
#include <map>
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
  // `$apiport`: TCP port of zovezeri-api, the HTTP API; 0 serves none.
  int apiport = 0;
  // `$apibind`: the IPv4 address zovezeri-api listens on.
  std::string apibind = "127.0.0.1";
  // `$smppport`: TCP port of zovezeri-api's SMPP server; 0 serves none.
  int smppport = 0;
  // `$smppbind`: the IPv4 address the SMPP server listens on.
  std::string smppbind = "127.0.0.1";
  // `$smppmaxbinds`: binds one account may hold at once (1 to 1000).
  int smppmaxbinds = 10;
  // `$smpprate`: submit_sm an account may make in one second, over all its
  // binds; past it, ESME_RTHROTTLED. 0: no limit.
  int smpprate = 0;
  // `$smppdcs0`: 'latin1' reads data_coding 0 as Latin-1, as some clients
  // send it; anything else (the default) as the GSM 7-bit alphabet.
  bool smpp_dcs0_latin1 = false;
  // What reading the file found wrong (a file that cannot be read, a
  // setting left out), for the log; the defaults stay.
  std::vector<std::string> warnings;
  // `$rechargecooldown`: seconds after a confirmed recharge in which a low
  // balance of that line warns nobody and spends no card; 0 switches it off.
  int rechargecooldown = 900;
  // `$dbtimeout`: seconds the database connection waits for a read or a
  // write before it counts as lost (and moves to the next host); a node
  // that hangs holds the worker no longer than this.
  int dbtimeout = 5;
  // `$instance`: this server's name among the instances that share one
  // database (at most 64 bytes); empty in the file means the host name.
  std::string instance;
  // `$peers`: the other instances ("host:port" list), to which the web
  // interface's commands are passed on.
  std::vector<sockaddr_in> peers;
  // Settings whose value the server cannot start with (an instance name
  // that is no name, a `$dbhost` list with no usable host), by key: what
  // the log and standard error say. A later valid line of the key clears it.
  std::map<std::string, std::string> refused;
  // `$webhooks`: 'native' when the received SMS and the send results reach
  // the application as web-hooks posted by zovezeri-api; the server then
  // starts no `php send_json.php`. Any other value (or none) keeps the web
  // interface's script.
  std::string webhooks;
  // `$webhooksecret`: the secret that signs the web-hooks ("whsec_" and
  // base64, or any other text taken as its bytes).
  std::string webhooksecret;
  // `$webhookmaxage`: hours an undelivered web-hook is tried before it is
  // given up (1 to 8760).
  int webhookmaxage = 72;
  bool native_webhooks() const { return webhooks == "native"; }
};

// The longest value each setting takes, in bytes; a longer one is refused
// (the setting stays as it was, and the log names it).
inline constexpr size_t kSettingBytes = 1024;  // $dbhost, $dbpw, $webhosts, $peers
inline constexpr size_t kDbUserBytes = 128;
inline constexpr size_t kDbNameBytes = 64;
inline constexpr size_t kCharsetBytes = 32;
inline constexpr size_t kNumberSettingBytes = 10;  // ports, $rechargecooldown
inline constexpr size_t kWebhooksBytes = 16;       // $webhooks
inline constexpr size_t kApiBindBytes = 64;
// The longest value of `key` (0 for a key that is not a setting).
size_t setting_limit(std::string_view key);

// Why `name` cannot be an instance name ("" when it can): at most 64 bytes
// of letters, digits, '-', '_' and '.', no blank at either end. Names are
// compared byte for byte, so "node" and "NODE" are two instances.
std::string instance_name_problem(std::string_view name);

// One entry of the `$dbhost` list; port 0 is the client library's default.
struct DbHost {
  std::string host;
  unsigned port = 0;
  bool operator==(const DbHost&) const = default;
};
// The hosts of `$dbhost`: comma-separated, each `host`, `host:port`,
// `[v6 address]` or `[v6 address]:port` (or a bare v6 address), blanks
// around them ignored. An entry that cannot be used (empty, a port that is
// not 1-65535 in digits, `[]`, several colons that make no v6 address) is
// left out and named in `*skipped`; an empty result gives "localhost".
std::vector<DbHost> parse_db_hosts(std::string_view list,
                                   std::vector<std::string>* skipped = nullptr);
// The same without the "localhost" of an empty result.
std::vector<DbHost> usable_db_hosts(std::string_view list, std::vector<std::string>* skipped);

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

// Reads the settings file at `path` into `cfg`, each line whole whatever
// its length, and echoes each line to `echo` (when not null) as
// "read:<line>", the password masked (every line of it). False, with
// errno set, when the file cannot be opened, is a folder, or a read fails.
bool read_settings(Config& cfg, const char* path, FILE* echo);

// Reads the configuration file (`path`, or cfg.cfgfile when null). A file
// that cannot be opened leaves the defaults and a warning. Each line read is
// echoed to standard error as "read:<line>" ($dbpw's value masked).
void getcfg(Config& cfg, const char* path);

}  // namespace zovezeri
