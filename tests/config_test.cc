// The command line and the configuration file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "base/config.h"
#include "base/settings_file.h"
#include "support/command.h"

namespace zovezeri {
namespace {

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
    CommandLine cl = parse_cmdline(static_cast<int>(c.argv.size()), c.argv.data());
    EXPECT_EQ(cl.action, CommandLine::kServe) << c.argv.size();
    EXPECT_EQ(cl.debug, c.debug) << c.argv.size();
    EXPECT_EQ(cl.real_argv, c.real_argv);
  }
}

// A mistyped option is refused with the usage and status 2: it must not
// start a daemon that takes it for its settings file.
TEST(CommandLine, UnknownDoubleDashOptionIsRefused) {
  for (std::vector<const char*> argv : {std::vector<const char*>{"zovezeri", "--bogus"},
                                        {"zovezeri", "-d", "--config=x"},
                                        {"zovezeri", "x.conf", "--"}}) {
    EXPECT_EQ(parse_cmdline(static_cast<int>(argv.size()), argv.data()).action,
              CommandLine::kUsageError)
        << argv.back();
  }
  const auto r = testing::run_command({ZOVEZERI_BINARY, "--bogus"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("unknown option --bogus"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("usage: zovezeri"), std::string::npos) << r.err;
}

TEST(CommandLine, VersionAndHelp) {
  const char* version[] = {"zovezeri", "--version"};
  EXPECT_EQ(parse_cmdline(2, version).action, CommandLine::kVersion);
  const char* help[] = {"zovezeri", "--help"};
  EXPECT_EQ(parse_cmdline(2, help).action, CommandLine::kHelp);

  // The binary prints and ends: a detached daemon would have lost its
  // standard output before printing anything.
  auto r = testing::run_command({ZOVEZERI_BINARY, "--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string("zovezeri ") + kVersion + "\n");
  r = testing::run_command({ZOVEZERI_BINARY, "--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, usage_text());
  EXPECT_NE(r.out.find("usage: zovezeri [-d] [configuration file [log file]]"), std::string::npos);
}

TEST(Configuration, Lines) {
  struct Case {
    const char* line;
    bool known;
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
    Config cfg;
    EXPECT_EQ(apply_config_line(cfg, c.line), c.known) << c.line;
    EXPECT_EQ(cfg.*c.field, c.value) << c.line;
  }
}

TEST(Configuration, Port) {
  struct Case {
    const char* line;
    int port;
  } cases[] = {
      {"$mivocronport='5000';", 5000},
      {"$mivocronport='abc';", 0},
      {"$mivocronport='12ab';", 12},
      {"$mivocronport='';", 0},
  };
  for (const Case& c : cases) {
    Config cfg;
    apply_config_line(cfg, c.line);
    EXPECT_EQ(cfg.phpport, c.port) << c.line;
  }
}

TEST(Configuration, FileLaterLineWinsAndMissingFileKeepsDefaults) {
  char path[] = "/tmp/zovezeri-cfg-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  std::string longline(5000, 'x');
  std::ofstream(path) << "<?php\n$dbhost='a';\n" << longline << "\n$dbhost='b';\n$mivocronport='4000';\n";
  Config cfg;
  getcfg(cfg, path);
  EXPECT_EQ(cfg.mysqlhost, "b");
  EXPECT_EQ(cfg.phpport, 4000);
  EXPECT_EQ(cfg.user, "mivo");
  unlink(path);

  Config defaults;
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
  std::ofstream(path) << "$dbpw='s3cret';\n$webhosts='10.0.0.1,nohost';\n$metricsport='99999';\n";
  Config cfg;
  ::testing::internal::CaptureStderr();
  getcfg(cfg, path);
  const std::string echo = ::testing::internal::GetCapturedStderr();
  unlink(path);
  EXPECT_EQ(cfg.password, "s3cret");
  EXPECT_EQ(echo.find("s3cret"), std::string::npos) << echo;
  EXPECT_NE(echo.find("read:$dbpw='****'"), std::string::npos) << echo;
  EXPECT_EQ(cfg.warnings, (std::vector<std::string>{"$webhosts: left out: nohost",
                                                    "$metricsport: not a port: 99999 (no metrics)"}));
}

// A settings file named on the command line must be readable and a file;
// only the default path without a file keeps the defaults.
TEST(ConfigTest, SettingsFileProblems) {
  char tmpl[] = "/tmp/zovezeri-settings-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string file = dir + "/config.inc.php";
  std::ofstream(file) << "<?php\n$dbname='x';\n?>\n";
  EXPECT_EQ(settings_file_problem(file, true), "");
  EXPECT_EQ(settings_file_problem(dir + "/missing.php", false), "");
  EXPECT_EQ(settings_file_problem(dir + "/missing.php", true),
            "the settings file " + dir + "/missing.php cannot be read: No such file or directory");
  EXPECT_EQ(settings_file_problem(dir, true), "the settings file " + dir + " is a folder, not a file");
  EXPECT_EQ(settings_file_problem(dir, false), "the settings file " + dir + " is a folder, not a file");
  unlink(file.c_str());
  rmdir(dir.c_str());
}

}  // namespace
}  // namespace zovezeri
