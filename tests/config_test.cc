// The command line and the configuration file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "base/config.h"
#include "base/settings_file.h"
#include "support/command.h"

namespace zovezeri {
namespace {

// Each case is an argument vector, whether debug mode is expected, and the arguments expected to
// be left over. Every case must still come back as a plain serve action. The cases show that "-d"
// counts only when it is exactly the first argument: "-dx", and a "-d" after a file name, pass
// through unchanged as leftovers.
TEST(CommandLine, ArgumentVectors) {
  struct Case {
    std::vector<const char*> argv;
    bool debug;
    std::vector<std::string> real_argv;
  } cases[] = {
      {{"zovezeri"}, false, {}},
      {{"zovezeri", "-d"}, true, {}},
      {{"zovezeri", "-d", "/etc/x.conf", "/var/log/y.log"}, true, {"/etc/x.conf", "/var/log/y.log"}},
      {{"zovezeri", "/etc/x.conf"}, false, {"/etc/x.conf"}},
      {{"zovezeri", "-dx"}, false, {"-dx"}},
      {{"zovezeri", "x", "-d"}, false, {"x", "-d"}},
      {{"zovezeri", "-d", "a", "b", "c"}, true, {"a", "b", "c"}},
      // --version and --help count only as the one argument.
      {{"zovezeri", "--version", "x"}, false, {"--version", "x"}},
      {{"zovezeri", "-d", "--help"}, true, {"--help"}},
  };
  for (const Case& c : cases) {
    // argv.data() gives the const char* array that parse_cmdline reads. The count is the vector's
    // size with the program name included, so {"zovezeri", "-d"} is an argc of 2.
    CommandLine cl = parse_cmdline(static_cast<int>(c.argv.size()), c.argv.data());
    // The streamed size only labels a failure. Several cases share a size, so the leftover
    // comparison below is what pins a case down.
    EXPECT_EQ(cl.action, CommandLine::kServe) << c.argv.size();
    EXPECT_EQ(cl.debug, c.debug) << c.argv.size();
    EXPECT_EQ(cl.real_argv, c.real_argv);
  }
}

// A mistyped option is refused with the usage and status 2: it must not
// start a daemon that takes it for its settings file.
TEST(CommandLine, UnknownDoubleDashOptionIsRefused) {
  // Three ways to be refused: an unknown double-dash word first, a long option after "-d", and a
  // bare "--" after a file name. None of them may come back as kServe.
  for (std::vector<const char*> argv : {std::vector<const char*>{"zovezeri", "--bogus"},
                                        {"zovezeri", "-d", "--config=x"},
                                        {"zovezeri", "x.conf", "--"}}) {
    EXPECT_EQ(parse_cmdline(static_cast<int>(argv.size()), argv.data()).action,
              CommandLine::kUsageError)
        << argv.back();
  }
  // The built binary is run as a child. The contract is status 2, nothing on standard output, and
  // both the complaint and the usage on standard error.
  const auto r = testing::run_command({ZOVEZERI_BINARY, "--bogus"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("unknown option --bogus"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Usage: zovezeri"), std::string::npos) << r.err;
}

// parse_cmdline chooses kVersion or kHelp from the second word alone. The binary is then run to
// see what each action prints.
TEST(CommandLine, VersionAndHelp) {
  const char* version[] = {"zovezeri", "--version"};
  EXPECT_EQ(parse_cmdline(2, version).action, CommandLine::kVersion);
  const char* help[] = {"zovezeri", "--help"};
  EXPECT_EQ(parse_cmdline(2, help).action, CommandLine::kHelp);

  // The binary prints and ends: a detached daemon would have lost its
  // standard output before printing anything.
  auto r = testing::run_command({ZOVEZERI_BINARY, "--version"});
  EXPECT_EQ(r.status, 0);
  // The version line is the program name, a blank, kVersion and one newline, with exit status 0.
  EXPECT_EQ(r.out, std::string("zovezeri ") + kVersion + "\n");
  r = testing::run_command({ZOVEZERI_BINARY, "--help"});
  EXPECT_EQ(r.status, 0);
  // The help text must be exactly what usage_text returns, and that text must hold the synopsis
  // line.
  EXPECT_EQ(r.out, usage_text());
  EXPECT_NE(r.out.find("Usage: zovezeri [-d] [configuration file [log file]]"), std::string::npos);
}

// Each case is a raw line, whether apply_config_line knows its key, which Config field to inspect,
// and the value that field must then hold. Unknown lines must leave the field at its default, as
// the "dudu" and "localhost" rows show.
TEST(Configuration, Lines) {
  struct Case {
    const char* line;
    bool known;
    // A pointer to a std::string member of Config, so one loop can check a different field for
    // each case through cfg.*field.
    std::string Config::*field;
    const char* value;
  } cases[] = {
      {"$dbhost='10.0.0.5';\n", true, &Config::mysqlhost, "10.0.0.5"},
      {"$dbuser='u';", true, &Config::user, "u"},
      {"$dbpw='';\n", true, &Config::password, ""},          // empty password
      {"$dbpw = 'x';\n", false, &Config::password, "dudu"},  // blanks: key does not match
      {"$dbpw=x;\n", true, &Config::password, ""},           // no quotes: empty value
      {"$dbname='sms';", true, &Config::dbname, "sms"},
      {"$charset='latin1';", true, &Config::charset, "latin1"},
      {"$DBHOST='h';", false, &Config::mysqlhost, "localhost"},  // case-sensitive
      {"<?php\n", false, &Config::mysqlhost, "localhost"},
      {"=''\n", false, &Config::mysqlhost, "localhost"},
  };
  for (const Case& c : cases) {
    // A fresh Config for each case, so each line is judged against the defaults and never against
    // an earlier case.
    Config cfg;
    EXPECT_EQ(apply_config_line(cfg, c.line), c.known) << c.line;
    EXPECT_EQ(cfg.*c.field, c.value) << c.line;
  }
}

// Only $mivocronport is applied. phpport is where its number lands, and 44444 is the value a fresh
// Config already holds.
TEST(Configuration, Port) {
  struct Case {
    const char* line;
    int port;
  } cases[] = {
      {"$mivocronport='5000';", 5000},
      // Anything but 1-65535 in digits is no port: the default stays.
      {"$mivocronport='abc';", 44444},
      {"$mivocronport='12ab';", 44444},
      {"$mivocronport='';", 44444},
      {"$mivocronport='0';", 44444},
      {"$mivocronport='65536';", 44444},
      {"$mivocronport='65535';", 65535},
  };
  // A Config per case, so a refused value is seen keeping the default rather than a value left by
  // the previous case.
  for (const Case& c : cases) {
    Config cfg;
    apply_config_line(cfg, c.line);
    EXPECT_EQ(cfg.phpport, c.port) << c.line;
  }
}

TEST(Configuration, FileLaterLineWinsAndMissingFileKeepsDefaults) {
  // mkstemp replaces the six X's in place and creates the file. Only the name is wanted, so the
  // descriptor is closed at once and the file is rewritten through an ofstream.
  char path[] = "/tmp/zovezeri-cfg-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  // A 5000-byte line with no key sits between the two $dbhost lines, so the reader must get past
  // it to reach the later setting.
  std::string longline(5000, 'x');
  std::ofstream(path) << "<?php\n$dbhost='a';\n" << longline << "\n$dbhost='b';\n$mivocronport='4000';\n";
  Config cfg;
  // Of the two $dbhost lines, the later 'b' must replace 'a'. $dbuser is never set, so its default
  // "mivo" must survive.
  getcfg(cfg, path);
  EXPECT_EQ(cfg.mysqlhost, "b");
  EXPECT_EQ(cfg.phpport, 4000);
  EXPECT_EQ(cfg.user, "mivo");
  unlink(path);

  Config defaults;
  // For a path that cannot exist, getcfg must leave every default in place and add exactly one
  // warning carrying the system's error text.
  getcfg(defaults, "/nonexistent/zovezeri.conf");
  EXPECT_EQ(defaults.mysqlhost, "localhost");
  EXPECT_EQ(defaults.phpport, 44444);
  EXPECT_EQ(defaults.dbname, "mivo");
  EXPECT_EQ(defaults.password, "dudu");
  // ... and the log will say so.
  ASSERT_EQ(defaults.warnings.size(), 1u);
  EXPECT_EQ(defaults.warnings[0],
            "configuration file /nonexistent/zovezeri.conf cannot be read (No such file or "
            "directory): defaults used");
}

// Settings that are left out become warnings for the log; the password is
// never echoed.
TEST(Configuration, WarningsAndTheMaskedPassword) {
  char path[] = "/tmp/zovezeri-cfg-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  // Three settings: a password that must not be echoed, a host list with one entry that is not an
  // address, and a metrics port above 65535.
  std::ofstream(path) << "$dbpw='s3cret';\n$webhosts='10.0.0.1,nohost';\n$metricsport='99999';\n";
  Config cfg;
  ::testing::internal::CaptureStderr();
  // getcfg echoes each line it reads to standard error. Capturing that stream lets the test search
  // the echo for the password.
  getcfg(cfg, path);
  const std::string echo = ::testing::internal::GetCapturedStderr();
  unlink(path);
  EXPECT_EQ(cfg.password, "s3cret");
  EXPECT_EQ(echo.find("s3cret"), std::string::npos) << echo;
  // The echo keeps the key and the quotes but prints four stars in place of the password's
  // characters.
  EXPECT_NE(echo.find("read:$dbpw='****'"), std::string::npos) << echo;
  EXPECT_EQ(cfg.warnings, (std::vector<std::string>{"$webhosts: left out: nohost",
                                                    "$metricsport: not a port: 99999 (no metrics)"}));
}

// Creates an empty unique file under /tmp, writes text into it and returns its path; the caller
// must unlink it. EXPECT is used instead of ASSERT because gtest's ASSERT macros work only in
// functions returning void.
std::string temp_settings(const std::string& text) {
  char path[] = "/tmp/zovezeri-cfg-XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  close(fd);
  std::ofstream(path) << text;
  return path;
}

// A line is read whole, whatever its length: a long `$instance` whose
// 3,500th byte starts "$dbname=..." is one over-long value (refused), never
// two settings.
TEST(Configuration, ALongLineIsReadWholeAndItsValueRefused) {
  // "$instance='" is 11 bytes, so 11 plus 3488 x's end at byte 3499 and "$dbname=" begins at byte
  // 3500. The refused length of 3496 is those 3488 x's plus the 8 bytes of "$dbname=", the value
  // ending at the next quote.
  const std::string carrier = "$instance='" + std::string(3499 - 11, 'x') + "$dbname='evil';\n";
  // After the carrier come a 10000-byte $dbuser and a $dbpw of 3490 + 10 = 3500 bytes, whose tail
  // must never reach the echo.
  const std::string path = temp_settings(carrier + "$dbuser='" + std::string(10000, 'u') +
                                         "';\n$dbpw='" + std::string(3490, 'p') + "SECRETTAIL';\n");
  Config cfg;
  ::testing::internal::CaptureStderr();
  getcfg(cfg, path.c_str());
  const std::string echo = ::testing::internal::GetCapturedStderr();
  unlink(path.c_str());
  EXPECT_EQ(cfg.dbname, "mivo");
  EXPECT_EQ(cfg.user, "mivo");
  EXPECT_EQ(cfg.password, "dudu");  // 3,500 bytes: longer than $dbpw allows
  // Neither the tail nor a run of the password's fill may appear in the echo, although the value
  // was refused and not kept.
  EXPECT_EQ(echo.find("SECRETTAIL"), std::string::npos);
  EXPECT_EQ(echo.find("ppp"), std::string::npos);
  // An over-long $instance lands in refused, keyed by setting name. Over-long $dbuser and $dbpw
  // values only become warnings and keep their defaults.
  ASSERT_EQ(cfg.refused.count("$instance"), 1u);
  EXPECT_EQ(cfg.refused["$instance"], "$instance: a value of 3496 bytes refused (at most 64)");
  EXPECT_EQ(cfg.warnings,
            (std::vector<std::string>{
                "$dbuser: a value of 10000 bytes refused (at most 128); the setting stays as it was",
                "$dbpw: a value of 3500 bytes refused (at most 1024); the setting stays as it was"}));
}

// Each setting's longest value is taken; one byte more is refused and the
// warning names the setting.
TEST(Configuration, EachSettingHasItsLength) {
  // Each case is a key, the longest value setting_limit allows for it, and a fill byte. At the
  // limit only a "refused" warning is ruled out, so a fill of blanks or zeros may still draw other
  // warnings.
  struct Case {
    const char* key;
    size_t max;
    char fill;
  } cases[] = {{"$dbhost", 1024, 'h'}, {"$dbuser", 128, 'u'},  {"$dbpw", 1024, 'p'},
               {"$dbname", 64, 'n'},   {"$charset", 32, 'c'},  {"$webhosts", 1024, ' '},
               {"$peers", 1024, ' '},  {"$mivocronport", 10, '0'},
               {"$metricsport", 10, '0'}, {"$rechargecooldown", 10, '1'}};
  for (const Case& c : cases) {
    EXPECT_EQ(setting_limit(c.key), c.max) << c.key;
    Config at_max, over;
    // A value of exactly max bytes, wrapped in quotes and ended by a semicolon: for $charset, 32
    // c's.
    apply_config_line(at_max, (std::string(c.key) + "='" + std::string(c.max, c.fill) + "';").c_str());
    for (const std::string& w : at_max.warnings)
      EXPECT_EQ(w.find("refused"), std::string::npos) << c.key << ": " << w;
    // One byte over, such as 33 c's for $charset, must give exactly one warning naming the key,
    // the length and the limit.
    apply_config_line(over, (std::string(c.key) + "='" + std::string(c.max + 1, c.fill) + "';").c_str());
    ASSERT_EQ(over.warnings.size(), 1u) << c.key;
    EXPECT_EQ(over.warnings[0], std::string(c.key) + ": a value of " + std::to_string(c.max + 1) +
                                    " bytes refused (at most " + std::to_string(c.max) +
                                    "); the setting stays as it was");
  }
  // $instance has a 64-byte limit too, and a key that setting_limit does not know gives 0.
  EXPECT_EQ(setting_limit("$instance"), 64u);
  EXPECT_EQ(setting_limit("$nothing"), 0u);
}

// Every line of a password is masked in the echo, one that goes on past its
// line too (a PHP string may).
TEST(Configuration, EveryPieceOfThePasswordIsMasked) {
  // The first password opens a quote that closes two lines later. After it come $dbname and a
  // second, short password.
  const std::string path =
      temp_settings("$dbpw='first\nSECOND\nTHIRD';\n$dbname='sms';\n$dbpw='one';\n");
  Config cfg;
  ::testing::internal::CaptureStderr();
  getcfg(cfg, path.c_str());
  const std::string echo = ::testing::internal::GetCapturedStderr();
  unlink(path.c_str());
  // The first line is echoed with its key and stars, and each following line of the same value
  // only as stars. The last $dbpw line is masked the same way.
  EXPECT_EQ(echo, "read:$dbpw='****'\nread:****\nread:****\nread:$dbname='sms';\n"
                  "read:$dbpw='****'\n");
  // The later one-line $dbpw replaces the three-line one.
  EXPECT_EQ(cfg.password, "one");
}

// Each case is a $dbhost value, the entries expected to be named as left out, and whether nothing
// usable remains, which puts the setting into refused.
TEST(Configuration, DbHostEntriesThatCannotBeUsedAreNamedAndLeftOut) {
  struct Case {
    const char* value;
    std::vector<std::string> left_out;
    bool refused;  // nothing usable left
  } cases[] = {
      {",,,", {"(an empty entry)"}, true},
      {"host:-1", {"host:-1"}, true},
      {"host:3306x", {"host:3306x"}, true},
      {"[]", {"[]"}, true},
      {"host:65536", {"host:65536"}, true},
      {"a:b:c:d", {"a:b:c:d"}, true},
      {"db1,host:-1,,[::1]:3307", {"host:-1", "(an empty entry)"}, false},
      {"db1:3306,::1,[fe80::2]", {}, false},
      {"", {}, false},  // none given: localhost, as always
  };
  for (const Case& c : cases) {
    Config cfg;
    // The value is wrapped into a full "$dbhost='...';" line before it is applied.
    apply_config_line(cfg, (std::string("$dbhost='") + c.value + "';").c_str());
    std::vector<std::string> expected;
    // Warnings are compared as a whole list, so a different order or count fails. The ",,," case
    // shows that several empty entries draw a single warning.
    for (const std::string& e : c.left_out) expected.push_back("$dbhost: left out: " + e);
    EXPECT_EQ(cfg.warnings, expected) << c.value;
    EXPECT_EQ(cfg.refused.count("$dbhost"), c.refused ? 1u : 0u) << c.value;
    if (c.refused) {
      EXPECT_EQ(cfg.refused["$dbhost"],
                std::string("$dbhost: no host in '") + c.value + "' can be used");
    }
  }
  // A later usable line clears the refusal.
  Config cfg;
  // A refused value comes first, then a usable host; the refusal must not outlive the later line.
  apply_config_line(cfg, "$dbhost=',,,';");
  apply_config_line(cfg, "$dbhost='db1';");
  EXPECT_TRUE(cfg.refused.empty());
}

// Each case is a $metricsport value and the port it must yield; 0 means no metrics port.
TEST(Configuration, MetricsPortIsDigitsOnly) {
  struct Case {
    const char* value;
    int port;
  } cases[] = {{"46262", 46262}, {"46262abc", 0}, {" 46262", 0}, {"+9464", 0},
               {"0", 0},         {"65536", 0},    {"", 0}};
  for (const Case& c : cases) {
    Config cfg;
    apply_config_line(cfg, (std::string("$metricsport='") + c.value + "';").c_str());
    EXPECT_EQ(cfg.metricsport, c.port) << c.value;
    // A warning is expected only for a non-empty value that gives no port. "0" warns, while an
    // empty value stays silent.
    EXPECT_EQ(cfg.warnings.size(), c.port == 0 && *c.value != '\0' ? 1u : 0u) << c.value;
  }
}

// The API's port is read as the metrics port is; its address must be an
// IPv4 address, else loopback stays.
TEST(Configuration, ApiPortAndBind) {
  // Each case is a line, the resulting apiport and apibind, and how many warnings it must leave.
  // Every line names a known key, so apply_config_line must return true.
  struct Case {
    const char* line;
    int port;
    const char* bind;
    size_t warnings;
  } cases[] = {
      {"$apiport='8080';", 8080, "127.0.0.1", 0}, {"$apiport='80a';", 0, "127.0.0.1", 1},
      {"$apiport='';", 0, "127.0.0.1", 0},        {"$apiport='70000';", 0, "127.0.0.1", 1},
      {"$apibind='0.0.0.0';", 0, "0.0.0.0", 0},   {"$apibind='localhost';", 0, "127.0.0.1", 1},
      {"$apibind='10.0.0.1 ';", 0, "127.0.0.1", 1},
  };
  for (const Case& c : cases) {
    Config cfg;
    EXPECT_TRUE(apply_config_line(cfg, c.line)) << c.line;
    EXPECT_EQ(cfg.apiport, c.port) << c.line;
    EXPECT_EQ(cfg.apibind, c.bind) << c.line;
    EXPECT_EQ(cfg.warnings.size(), c.warnings) << c.line;
  }
}

// The SMPP server's settings: a bad value keeps the default and warns.
TEST(Configuration, SmppSettings) {
  // Each case sets one SMPP key. The other fields must keep their defaults: port 0, 10 binds, rate
  // 0, the loopback address and smpp_dcs0_latin1 false.
  struct Case {
    const char* line;
    int port, maxbinds, rate;
    const char* bind;
    bool latin1;
    size_t warnings;
  } cases[] = {
      {"$smppport='2775';", 2775, 10, 0, "127.0.0.1", false, 0},
      {"$smppport='27x';", 0, 10, 0, "127.0.0.1", false, 1},
      {"$smppport='';", 0, 10, 0, "127.0.0.1", false, 0},
      {"$smppbind='0.0.0.0';", 0, 10, 0, "0.0.0.0", false, 0},
      {"$smppbind='smsc';", 0, 10, 0, "127.0.0.1", false, 1},
      {"$smppmaxbinds='2';", 0, 2, 0, "127.0.0.1", false, 0},
      {"$smppmaxbinds='0';", 0, 10, 0, "127.0.0.1", false, 1},
      {"$smppmaxbinds='1001';", 0, 10, 0, "127.0.0.1", false, 1},
      {"$smpprate='50';", 0, 10, 50, "127.0.0.1", false, 0},
      {"$smpprate='-1';", 0, 10, 0, "127.0.0.1", false, 1},
      {"$smppdcs0='latin1';", 0, 10, 0, "127.0.0.1", true, 0},
      {"$smppdcs0='gsm';", 0, 10, 0, "127.0.0.1", false, 0},
      {"$smppdcs0='utf8';", 0, 10, 0, "127.0.0.1", false, 1},
  };
  for (const Case& c : cases) {
    Config cfg;
    // Every line names a known key, so even a refused value must make apply_config_line return
    // true.
    EXPECT_TRUE(apply_config_line(cfg, c.line)) << c.line;
    EXPECT_EQ(cfg.smppport, c.port) << c.line;
    EXPECT_EQ(cfg.smppmaxbinds, c.maxbinds) << c.line;
    EXPECT_EQ(cfg.smpprate, c.rate) << c.line;
    EXPECT_EQ(cfg.smppbind, c.bind) << c.line;
    EXPECT_EQ(cfg.smpp_dcs0_latin1, c.latin1) << c.line;
    EXPECT_EQ(cfg.warnings.size(), c.warnings) << c.line;
  }
}

// Instance names are letters, digits, '-', '_' and '.', at most 64 bytes,
// no blank at either end; anything else keeps the server from starting.
TEST(Configuration, InstanceNames) {
  // Each case is a candidate name and whether it is allowed. The 64 and 65 n's test the length
  // limit from both sides.
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"node", true},      {"NODE", true},          {"site-a.b_1", true},
      {std::string(64, 'n'), true},                 {std::string(65, 'n'), false},
      {"NODE ", false},    {" node", false},        {"no de", false},
      {"node\t", false},   {"n\xC3\xB6" "de", false}, {"a;b", false},
      {"a\"b", false},     {"a/b", false},
  };
  for (const Case& c : cases) {
    // instance_name_problem returns an empty string for a good name and a reason otherwise.
    EXPECT_EQ(instance_name_problem(c.name).empty(), c.ok) << c.name;
    Config cfg;
    apply_config_line(cfg, ("$instance='" + c.name + "';").c_str());
    // A refused name leaves instance empty and adds exactly one refused entry under "$instance".
    EXPECT_EQ(cfg.instance, c.ok ? c.name : "") << c.name;
    EXPECT_EQ(cfg.refused.count("$instance"), c.ok ? 0u : 1u) << c.name;
  }
  // One Config takes a bad name and then a good one. The first name's message is checked, and the
  // good line must then empty refused again.
  Config cfg;
  apply_config_line(cfg, "$instance='NODE ';");
  EXPECT_EQ(cfg.refused["$instance"],
            "$instance 'NODE ' refused: blanks at an end (an instance name is letters, digits, "
            "'-', '_' and '.', at most 64 bytes)");
  apply_config_line(cfg, "$instance='node';");
  EXPECT_TRUE(cfg.refused.empty());
  // The default, from the host name, is always a valid name.
  EXPECT_EQ(instance_name_problem(default_instance_name()), "");
  EXPECT_FALSE(default_instance_name().empty());
}

// A settings file the server cannot start with stops it before it
// detaches, said on standard error and in the log.
TEST(Configuration, TheServerDoesNotStartWithARefusedSetting) {
  struct Case {
    const char* line;
    const char* said;
  } cases[] = {
      {"$instance='NODE ';", "$instance 'NODE ' refused: blanks at an end"},
      {"$instance='n\xC3\xB6" "de';", "refused: a character other than letters"},
      {"$dbhost=',,,';", "$dbhost: no host in ',,,' can be used"},
  };
  // Each case writes the bad line plus a port line and runs the binary with that file and a log
  // path beside it. It expects status 2, with the reason on standard error and in the log.
  for (const Case& c : cases) {
    const std::string path = temp_settings(std::string(c.line) + "\n$mivocronport='1';\n");
    const std::string log = path + ".log";
    const auto r = testing::run_command({ZOVEZERI_BINARY, path, log}, {}, 10000);
    EXPECT_EQ(r.status, 2) << c.line;
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("the server does not start"), std::string::npos) << r.err;
    std::ifstream in(log);
    // Reads the whole log into a string; the string is empty if the log was never written.
    const std::string logged((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(logged.find(c.said), std::string::npos) << logged;
    unlink(path.c_str());
    unlink(log.c_str());
  }
}

// A directory is not a readable settings file. read_settings must fail and leave EISDIR in errno,
// which is cleared first so that a stale value cannot pass.
TEST(Configuration, AFolderIsNoSettingsFile) {
  Config cfg;
  errno = 0;
  EXPECT_FALSE(read_settings(cfg, "/tmp", nullptr));
  EXPECT_EQ(errno, EISDIR);
  // getcfg turns the same failure into one warning with the system's text, as it does for a
  // missing file.
  getcfg(cfg, "/tmp");
  ASSERT_EQ(cfg.warnings.size(), 1u);
  EXPECT_EQ(cfg.warnings[0],
            "configuration file /tmp cannot be read (Is a directory): defaults used");
}

// A settings file named on the command line must be readable and a file;
// only the default path without a file keeps the defaults.
TEST(ConfigTest, SettingsFileProblems) {
  // A private folder holding one small, valid settings file, so names inside it can be chosen to
  // exist or not.
  char tmpl[] = "/tmp/zovezeri-settings-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string file = dir + "/config.inc.php";
  std::ofstream(file) << "<?php\n$dbname='x';\n?>\n";
  // An existing, readable file gives an empty string.
  EXPECT_EQ(settings_file_problem(file, true), "");
  // With the second argument false, a missing file is no problem. With true, it is reported with
  // the system's error text.
  EXPECT_EQ(settings_file_problem(dir + "/missing.php", false), "");
  EXPECT_EQ(settings_file_problem(dir + "/missing.php", true),
            "the settings file " + dir + "/missing.php cannot be read: No such file or directory");
  // A folder is refused whichever the second argument is.
  EXPECT_EQ(settings_file_problem(dir, true), "the settings file " + dir + " is a folder, not a file");
  EXPECT_EQ(settings_file_problem(dir, false), "the settings file " + dir + " is a folder, not a file");
  // The file is removed first, because rmdir removes only an empty folder.
  unlink(file.c_str());
  rmdir(dir.c_str());
}

}  // namespace
}  // namespace zovezeri
