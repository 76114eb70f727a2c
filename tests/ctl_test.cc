// The command tool as an operator runs it: commands to the real server and
// their replies, a clear error when nothing answers, and the fleet's state
// from the database as aligned text and as JSON.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include "support/command.h"
#include "support/server_process.h"
#include "support/test_db.h"
#include "support/udp_peer.h"

namespace zovezeri::testing {
namespace {

std::string ctl() { return build_dir() + "/zovezeri_ctl"; }

TEST(Ctl, CommandsToTheServer) {
  TestDb db("ctl_cmd");
  ServerProcess server(db.name());
  server.start();
  ASSERT_TRUE(server.wait_serving(10000)) << server.stderr_text();
  const std::string cfg = server.dir() + "/inc/config.inc.php";
  struct Case {
    std::vector<std::string> words;
    const char* reply;
  } cases[] = {
      {{"mivo"}, "OK\n"},        {{"CRON"}, "OK\n"},        {{"CRON2"}, "OK\n"},
      {{"AUTO_SEND"}, "OK\n"},   {{"report_init"}, "OK\n"}, {{"recharge"}, "OK\n"},
      {{"SYSTEM_SAVE"}, "OK\n"}, {{"ping"}, "REMAIN 0 OK\n"},
      {{"START", "3", "127.0.0.1", "5060"}, "OK\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {ctl(), "-c", cfg, "-t", "5"};
    argv.insert(argv.end(), c.words.begin(), c.words.end());
    CommandResult r = run_command(argv);
    EXPECT_EQ(r.status, 0) << c.words[0] << ": " << r.err;
    EXPECT_EQ(r.out, c.reply) << c.words[0];
  }
}

TEST(Ctl, NothingAnswers) {
  // A port where something listens but never answers (the time-out), and
  // a port where nothing listens at all.
  UdpPeer silent;
  const int closed = free_udp_port();
  for (int port : {silent.port(), closed}) {
    CommandResult r = run_command({ctl(), "-p", std::to_string(port), "-t", "1", "CRON2"});
    EXPECT_EQ(r.status, 2) << port;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("no reply from 127.0.0.1:" + std::to_string(port) + " within 1 s"),
              std::string::npos)
        << r.err;
  }
  EXPECT_TRUE(silent.recv(100).has_value());  // the command did go out
}

TEST(Ctl, UsageErrors) {
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {},
           {"-p", "1", "reboot"},
           {"-p", "1", "mivo", "extra"},
           {"-p", "1", "START", "1"},
           {"-p", "1", "-t", "0", "mivo"},
           {"-p", "70000", "mivo"},
           {"-p"},
           {"-p", "1", "--json", "mivo"},
       }) {
    args.insert(args.begin(), ctl());
    CommandResult r = run_command(args);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("usage: zovezeri_ctl"), std::string::npos) << r.err;
  }
}

// The character column where `needle` starts in `line`.
size_t column(const std::string& line, const std::string& needle) {
  const size_t at = line.find(needle);
  if (at == std::string::npos) return std::string::npos;
  size_t n = 0;
  for (size_t i = 0; i < at; ++i) n += (static_cast<unsigned char>(line[i]) & 0xC0) != 0x80;
  return n;
}

std::string line_with(const std::string& text, const std::string& needle) {
  const size_t at = text.find(needle);
  if (at == std::string::npos) return "";
  const size_t start = text.rfind('\n', at) + 1;  // npos + 1 == 0
  return text.substr(start, text.find('\n', at) - start);
}

TEST(Ctl, Status) {
  TestDb db("ctl_status");
  db.exec(
      "insert into mivo (id,name,password,alive,keepalive_time,`signal`,gsm_status,bal) values "
      "(1,'L1','p',1,'2026-01-02 03:04:05',20,'LOGIN',12.5),"
      "(2,'Zürich-7','p',0,NULL,0,'',0),"
      "(3,'L\"3','p',1,'2026-01-02 03:04:06',31,'LOGIN',-1)");
  db.exec("insert into message (id,type,`over`) values (7,100,1),(8,4,0),(9,100,2)");
  db.exec(
      "insert into sends (messageid,`over`,error_no) values "
      "(7,1,NULL),(7,1,NULL),(7,0,5),(7,0,NULL),(7,0,NULL),(7,0,NULL),(9,1,NULL)");
  db.exec(
      "insert into USSD (TERMID,USSD_MSG,USSD_RETURN,ERROR_MSG,type,INSERTTIME) values "
      "('L1','*100#','Balance 12.50','',1,now()),"
      "('L3','*101#','','timeout',1,now()-interval 10 minute),"
      "('L1','*102#','old','',1,now()-interval 2 hour)");
  char tmpl[] = "/tmp/zovezeri-ctl-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string cfg = std::string(tmpl) + "/config.inc.php";
  std::ofstream(cfg) << "<?php\n$dbuser='" << TestDb::user() << "';\n$dbpw='"
                     << TestDb::password() << "';\n$dbname='" << db.name() << "';\n?>\n";

  CommandResult r = run_command({ctl(), "-c", cfg, "status"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string& out = r.out;
  EXPECT_NE(out.find("lines (3)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("open jobs (2)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("USSD jobs of the last hour (2)\n"), std::string::npos) << out;
  // Online lines first; columns aligned by characters, whatever the names.
  EXPECT_LT(out.find("L1 "), out.find("Zürich-7"));
  EXPECT_LT(out.find("L\"3"), out.find("Zürich-7"));
  const std::string head = line_with(out, "LAST KEEPALIVE");
  const std::string l1 = line_with(out, "2026-01-02 03:04:05");
  const std::string zurich = line_with(out, "Zürich-7");
  EXPECT_EQ(column(head, "STATE"), column(l1, "online")) << out;
  EXPECT_EQ(column(head, "STATE"), column(zurich, "offline")) << out;
  EXPECT_EQ(column(head, "SIGNAL"), column(l1, " 20 ") + 1) << out;
  EXPECT_NE(l1.find("LOGIN"), std::string::npos);
  EXPECT_NE(l1.find("12.5"), std::string::npos);
  // Job 7: 6 destinations, 2 sent, 1 failed, 3 pending; job 9 is finished.
  const std::string job_head = line_with(out, "DESTINATIONS");
  const std::string job7 = line_with(out, "  7 ");
  EXPECT_EQ(column(job_head, "PENDING"), column(job7, " 3") + 1) << out;
  std::istringstream words(job7);
  EXPECT_EQ(std::vector<std::string>(std::istream_iterator<std::string>(words), {}),
            (std::vector<std::string>{"7", "100", "1", "6", "2", "1", "3"}));
  EXPECT_NE(out.find("answered"), std::string::npos);
  EXPECT_NE(out.find("timeout"), std::string::npos);
  EXPECT_EQ(out.find("*102#"), std::string::npos);

  r = run_command({ctl(), "-c", cfg, "--json", "status"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string& js = r.out;
  EXPECT_EQ(js.rfind("{\"lines_online\":2,\"lines_offline\":1,\"lines\":[", 0), 0u) << js;
  EXPECT_NE(js.find("{\"id\":1,\"name\":\"L1\",\"state\":\"online\",\"last_keepalive\":"
                    "\"2026-01-02 03:04:05\",\"signal\":20,\"gsm_status\":\"LOGIN\","
                    "\"balance\":12.5}"),
            std::string::npos)
      << js;
  EXPECT_NE(js.find("\"name\":\"L\\\"3\""), std::string::npos) << js;
  EXPECT_NE(js.find("{\"id\":7,\"type\":100,\"over\":1,\"started\":\"\",\"destinations\":6,"
                    "\"sent\":2,\"failed\":1,\"pending\":3}"),
            std::string::npos)
      << js;
  EXPECT_NE(js.find("\"result\":\"failed\",\"reply\":\"timeout\""), std::string::npos) << js;

  // A database that cannot be reached: a clear error, no hang.
  std::ofstream(cfg) << "$dbuser='nobody';\n$dbpw='wrong';\n$dbname='nothing';\n";
  r = run_command({ctl(), "-c", cfg, "-t", "2", "status"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cannot connect to database nothing"), std::string::npos) << r.err;
  unlink(cfg.c_str());
  rmdir(tmpl);
}

}  // namespace
}  // namespace zovezeri::testing
