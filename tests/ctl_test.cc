// The command tool as an operator runs it: commands to the real server and
// their replies, an SMS sent through simulated lines and followed to its
// end, an accurate error when nothing answers, and the fleet's state from
// the database as aligned text and as JSON.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <sstream>
#include <thread>

#include "support/command.h"
#include "support/fleet_process.h"
#include "support/server_process.h"
#include "support/test_db.h"
#include "support/udp_peer.h"

namespace zovezeri::testing {
namespace {

// Path of the command tool inside the build folder.
std::string ctl() { return build_dir() + "/zovezeri_ctl"; }

// A settings file for `db` in a folder of its own, with `extra` lines.
class SettingsFile {
 public:
  // Creates a folder of its own under /tmp and writes a settings file there: the test database's
  // user, password and name, then the extra lines before the closing "?>". A constructor cannot
  // use ASSERT, so a failed mkdtemp throws.
  SettingsFile(const TestDb& db, const std::string& extra = "") {
    char tmpl[] = "/tmp/zovezeri-ctl-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = tmpl;
    write("<?php\n$dbuser='" + TestDb::user() + "';\n$dbpw='" + TestDb::password() +
          "';\n$dbname='" + db.name() + "';\n" + extra + "?>\n");
  }
  // The file is unlinked before the folder, because rmdir removes only an empty folder.
  ~SettingsFile() {
    unlink(path().c_str());
    rmdir(dir_.c_str());
  }
  // ofstream truncates, so write replaces the whole file. Status uses this to swap in credentials
  // that cannot connect.
  void write(const std::string& text) const { std::ofstream(path()) << text; }
  std::string path() const { return dir_ + "/config.inc.php"; }

 private:
  std::string dir_;
};

// The tool with `input` on its standard input.
CommandResult run_with_input(const std::vector<std::string>& argv, const std::string& input) {
  // The input goes into an unlinked temporary file. Its descriptor is swapped in as standard input
  // for the length of run_command and then put back.
  char tmpl[] = "/tmp/zovezeri-ctl-in-XXXXXX";
  const int fd = mkstemp(tmpl);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
  // The write left the offset at the end. Without rewinding, the tool would read end-of-file at
  // once.
  lseek(fd, 0, SEEK_SET);
  // Unlinking removes the name now, while the open descriptor keeps the content readable, so
  // nothing is left behind in /tmp.
  unlink(tmpl);
  // The test's own standard input is kept in a spare descriptor and restored after the run, so
  // later tests see it unchanged.
  const int saved = dup(STDIN_FILENO);
  dup2(fd, STDIN_FILENO);
  close(fd);
  CommandResult r = run_command(argv);
  dup2(saved, STDIN_FILENO);
  close(saved);
  return r;
}

// Text up to the first newline. Without one, find gives npos and substr keeps the whole text.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// A real server is started on a fresh database and each command is sent through the tool. Every
// command must exit 0 with the server's reply on standard output.
TEST(Ctl, CommandsToTheServer) {
  TestDb db("ctl_cmd");
  ServerProcess server(db.name());
  server.start();
  ASSERT_TRUE(server.wait_serving(10000)) << server.stderr_text();
  // The settings file of the started server, inside its own folder.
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
    // -c names the settings file and -t gives the time-out in seconds; the command words follow.
    std::vector<std::string> argv = {ctl(), "-c", cfg, "-t", "5"};
    argv.insert(argv.end(), c.words.begin(), c.words.end());
    CommandResult r = run_command(argv);
    EXPECT_EQ(r.status, 0) << c.words[0] << ": " << r.err;
    EXPECT_EQ(r.out, c.reply) << c.words[0];
  }
  // ping answers in JSON like the rest.
  CommandResult js = run_command({ctl(), "-c", cfg, "--json", "ping"});
  EXPECT_EQ(js.status, 0) << js.err;
  // The JSON object holds the server's address and port, whether it answered, and the raw reply,
  // with nothing on standard error.
  EXPECT_EQ(js.out, "{\"address\":\"127.0.0.1:" + std::to_string(server.port()) +
                        "\",\"answers\":true,\"reply\":\"REMAIN 0 OK\"}\n");
  EXPECT_EQ(js.err, "");
  // Without -c, the current folder's inc/config.inc.php, as the server
  // reads it; -H takes a host name.
  CommandResult r = run_command({"env", "-C", server.dir(), ctl(), "-H", "localhost", "ping"});
  // env -C runs the tool in the server's folder, so the default relative path finds the same
  // settings. -H localhost must resolve to a reachable address.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "REMAIN 0 OK\n");
  EXPECT_EQ(r.err, "");
  // A settings file named but missing is an error, not the defaults.
  r = run_command({ctl(), "-c", server.dir() + "/missing.php", "ping"});
  // A missing file named by -c exits with 1 instead of falling back to the defaults.
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cannot read " + server.dir() + "/missing.php"), std::string::npos)
      << r.err;
}

TEST(Ctl, NothingAnswers) {
  // A port where something listens but never answers (the time-out), and
  // a port where nothing listens at all (refused at once, and said so).
  UdpPeer silent;
  // The peer receives on its port but never replies, so the tool must give up after the one-second
  // time-out with status 2.
  const std::string port = std::to_string(silent.port());
  CommandResult r = run_command({ctl(), "-p", port, "-t", "1", "CRON2"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  // rfind at position 0 matches only at the start, so the error must begin with the tool's name
  // and the "no reply" wording.
  EXPECT_EQ(r.err.rfind("zovezeri_ctl: no reply from 127.0.0.1:" + port + " within 1 s", 0), 0u)
      << r.err;
  // Loopback is always served: $webhosts is not the cause.
  EXPECT_EQ(r.err.find("$webhosts"), std::string::npos) << r.err;
  // The peer did receive a datagram, so the time-out comes from the missing reply and not from a
  // failed send.
  EXPECT_TRUE(silent.recv(100).has_value());  // the command did go out

  // A UDP port with nothing bound to it. The refusal is expected at once with its own wording, and
  // "within" must not appear although -t allows 30 s.
  const std::string closed = std::to_string(free_udp_port());
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    // A numeric address and a host name must both give status 2 with the same refusal wording.
    r = run_command({ctl(), "-H", host, "-p", closed, "-t", "30", "ping"}, {}, 10000);
    EXPECT_EQ(r.status, 2) << host;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("no server on " + host + ":" + closed), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Connection refused"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("within"), std::string::npos) << r.err;
  }
  // --json also works after the command word. The error object must begin with the refusal and end
  // with the exit status, and standard error stays empty.
  r = run_command({ctl(), "-p", closed, "ping", "--json"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out.rfind("{\"error\":\"no server on 127.0.0.1:" + closed + ": Connection refused", 0),
            0u)
      << r.out;
  // The last 11 bytes are `,"exit":2}` plus the newline, so the exit field closes the object.
  EXPECT_EQ(r.out.substr(r.out.size() - 11), ",\"exit\":2}\n") << r.out;
  EXPECT_EQ(r.err, "");
  // A name that cannot be resolved gives exit status 1, kept apart from the 2 of a server that
  // does not answer.
  r = run_command({ctl(), "-H", "no-such-host.invalid", "-p", closed, "ping"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cannot resolve no-such-host.invalid"), std::string::npos) << r.err;

  // status says the same on its first line, and still shows the database.
  TestDb db("ctl_noserver");
  // One line is alive and one is not. status counts alive=1 as online and alive=0 as offline even
  // when no server answers.
  db.exec("insert into mivo (id,name,password,alive) values (1,'L1','p',1),(2,'L2','p',0)");
  SettingsFile cfg(db);
  // status exits with 2 for the missing server but still prints the database counts on the first
  // line, after the reason.
  r = run_command({ctl(), "-c", cfg.path(), "-p", closed, "status"});
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_EQ(first_line(r.out),
            "server 127.0.0.1:" + closed + " does not answer: no server on 127.0.0.1:" + closed +
                ": Connection refused (nothing listens on that UDP port; is the server "
                "running?); lines 1 online, 1 offline; 0 open jobs")
      << r.out;
  // In JSON the server part says answers is false, with a null uptime before the error text.
  r = run_command({ctl(), "-c", cfg.path(), "-p", closed, "--json", "status"});
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_EQ(r.out.rfind("{\"server\":{\"address\":\"127.0.0.1:" + closed +
                            "\",\"answers\":false,\"uptime_seconds\":null,\"error\":\"no server",
                        0),
            0u)
      << r.out;
}

// A stand-in server on loopback: answers REMAIN, and serves a metrics page
// that says the worker started two hours ago.
TEST(Ctl, StatusTakesTheUptimeFromTheMetricsPage) {
  int port = 0;
  const int udp = loopback_udp_socket(&port);
  const int tcp = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // sin_port stays 0, so bind lets the kernel choose a free port, and getsockname reads the chosen
  // port back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(tcp, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(tcp, 4), 0);
  socklen_t len = sizeof a;
  getsockname(tcp, reinterpret_cast<sockaddr*>(&a), &len);
  const int metrics_port = ntohs(a.sin_port);
  std::atomic<bool> stop{false};
  std::thread peer([&] {
    while (!stop) {
      pollfd p[2] = {{udp, POLLIN, 0}, {tcp, POLLIN, 0}};
      if (poll(p, 2, 50) <= 0) continue;
      if (p[0].revents & POLLIN) {
        char buf[256];
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        const ssize_t n = recvfrom(udp, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        // n > 6 ensures the seven bytes of "REMAIN:" were received before they are compared.
        // Anything else gets no reply.
        if (n > 6 && std::string(buf, 7) == "REMAIN:")
          sendto(udp, "REMAIN 0 OK", 11, 0, reinterpret_cast<sockaddr*>(&from), fl);
      }
      if (p[1].revents & POLLIN) {
        // Each connection gets the fixed page after its first read and is then closed; the request
        // itself is not parsed.
        const int c = accept4(tcp, nullptr, nullptr, SOCK_CLOEXEC);
        char req[512];
        if (c >= 0 && read(c, req, sizeof req) > 0) {
          // The page's time of 1800007230 minus the worker's start of 1800000000 is 7230 s. The
          // tool must show this as "2 h 0 min", and in JSON as 7230, so the uptime comes from the
          // page and not from this machine's clock.
          const std::string page =
              "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n"
              "# TYPE zovezeri_lines gauge\nzovezeri_lines 0\n"
              "zovezeri_worker_start_time_seconds 1800000000\n"
              "zovezeri_time_seconds 1800007230\n";
          ssize_t w = write(c, page.data(), page.size());
          (void)w;
        }
        if (c >= 0) close(c);
      }
    }
  });
  TestDb db("ctl_uptime");
  SettingsFile without(db);
  // Without $metricsport the tool has no page to ask, so the uptime is unknown while the REMAIN
  // reply still counts as an answer.
  CommandResult r = run_command({ctl(), "-c", without.path(), "-p", std::to_string(port), "status"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(first_line(r.out), "server 127.0.0.1:" + std::to_string(port) +
                                   " answers (REMAIN), uptime unknown; lines 0 online, 0 "
                                   "offline; 0 open jobs");
  SettingsFile with(db, "$metricsport='" + std::to_string(metrics_port) + "';\n");
  r = run_command({ctl(), "-c", with.path(), "-p", std::to_string(port), "status"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(first_line(r.out), "server 127.0.0.1:" + std::to_string(port) +
                                   " answers (REMAIN), worker up 2 h 0 min; lines 0 online, 0 "
                                   "offline; 0 open jobs");
  r = run_command({ctl(), "-c", with.path(), "-p", std::to_string(port), "--json", "status"});
  EXPECT_NE(r.out.find("\"answers\":true,\"uptime_seconds\":7230}"), std::string::npos) << r.out;
  // The thread is stopped and joined before the sockets are closed, so it never polls a closed
  // descriptor.
  stop = true;
  peer.join();
  close(udp);
  close(tcp);
}

// Each argument list, with the tool's path put in front, must be refused as a usage error. That
// means status 1, one line on standard error naming "zovezeri_ctl --help", and nothing on standard
// output.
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
           {"-p", "1", "--bogus", "status"},
           {"-p", "1", "send"},
           {"-p", "1", "send", "hello"},
           {"-p", "1", "send", "", "123"},
           {"-p", "1", "send", "hello", "12a"},
           {"-p", "1", "send", "hello", "+"},
           {"-p", "1", "send", "hello", "-", "-"},
           {"-p", "1", "send", "--provider", "x", "hello", "123"},
           {"-p", "1", "send", "--line", "0", "hello", "123"},
           {"-p", "1", "--line", "3", "status"},
           {"-p", "1", "job"},
           {"-p", "1", "job", "0"},
           {"-p", "1", "job", "12", "13"},
           {"-p", "1", "--wait", "status"},
           {"-p", "1", "--summary", "job", "3"},
           {"-p", "1", "status", "--summary", "lines"},
           {"-p", "1", "received", "7"},
           {"-p", "1", "received", "--limit", "0"},
           {"-p", "1", "received", "--limit", "10001"},
           {"-p", "1", "received", "--limit", "5x"},
           {"-p", "1", "received", "--after", "-1"},
           {"-p", "1", "received", "--after"},
           {"-p", "1", "received", "--line", ""},
           {"-p", "1", "received", "--line", std::string(65, 'L')},
           {"-p", "1", "--after", "3", "status"},
           {"-p", "1", "--line", "L1", "job", "3"},
       }) {
    args.insert(args.begin(), ctl());
    CommandResult r;
    // Lists that already hold --json are checked only in their JSON form.
    if (std::find(args.begin(), args.end(), "--json") == args.end()) {
      r = run_command(args);
      EXPECT_EQ(r.status, 1) << r.err;
      // One line that points to --help, not the whole usage.
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
      EXPECT_NE(r.err.find("zovezeri_ctl --help"), std::string::npos) << r.err;
      EXPECT_EQ(r.out, "");
      // --json is inserted just after the tool's path, and the same list is run again.
      args.insert(args.begin() + 1, "--json");
    }
    // With --json the error is one JSON object on standard output.
    r = run_command(args);
    EXPECT_EQ(r.status, 1);
    // The JSON error must start with an "error" key and end with an exit of 1, with nothing on
    // standard error.
    EXPECT_EQ(r.out.rfind("{\"error\":\"", 0), 0u) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - 11), ",\"exit\":1}\n") << r.out;
    EXPECT_EQ(r.err, "");
  }
}

// A real server and a fleet of three simulated lines. A job is sent through the tool and followed
// until every destination is sent and delivered.
TEST(Ctl, SendThroughSimulatedLinesAndWaitForTheJob) {
  TestDb db("ctl_send");
  ServerProcess server(db.name());
  server.start();
  ASSERT_TRUE(server.wait_serving(10000)) << server.stderr_text();
  FleetProcess fleet(server, {"--lines", "3", "--create", "--rate", "0", "--keepalive", "2",
                              "--duration", "120"});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Polls for up to 20 s until the database shows all three lines alive and logged in. If the
  // deadline passes, the send below still runs and its checks fail.
  while (db.scalar("select count(*) from mivo where alive=1 and gsm_status='LOGIN'") != "3" &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const std::string cfg = server.dir() + "/inc/config.inc.php";
  // Non-ASCII letters, an emoji, a single quote, a backslash, a semicolon and double quotes, so
  // any escaping fault would change the stored bytes.
  const std::string text = "Grüße 😀 it's a \\ test; \"quoted\"";
  // "--" ends the tool's options, so the text and the two numbers after it are taken as they are.
  CommandResult r = run_command({ctl(), "-c", cfg, "send", "--", text, "+15550100", "0612345678"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // On success the only output is the job id on a line of its own.
  const std::string id = first_line(r.out);
  ASSERT_EQ(r.out, id + "\n");
  // hex() of the stored message is compared with hex() of the same text escaped into SQL, so the
  // message must match byte for byte.
  EXPECT_EQ(db.scalar("select hex(msg) from message where id=" + id + " and type=100"),
            db.scalar("select hex('" + db.esc(text) + "')"));
  EXPECT_EQ(db.scalar("select count(*) from sends where messageid=" + id), "2");

  // --wait follows the job until it ends, and the first check is the ended state with both
  // destinations sent.
  r = run_command({ctl(), "-c", cfg, "job", id, "--wait"}, {}, 60000);
  EXPECT_EQ(r.status, 0) << r.out << r.err << fleet.summary();
  EXPECT_NE(r.out.find("job " + id + " (type 100): ended; 2 destinations: 2 sent ("),
            std::string::npos)
      << r.out;
  // The lines report each SMS delivered right after its OK: the job counts
  // the delivery reports the server stored.
  const auto delivered_by = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Polls the job every 200 ms until both delivery reports are counted or 20 s pass. The sleep
  // sits in the loop condition after the two tests, so && skips it once either test fails, and the
  // comma operator hands back true.
  do {
    r = run_command({ctl(), "-c", cfg, "job", id});
  } while (r.out.find("(2 delivered)") == std::string::npos &&
           std::chrono::steady_clock::now() < delivered_by &&
           (std::this_thread::sleep_for(std::chrono::milliseconds(200)), true));
  EXPECT_EQ(r.status, 0) << r.err;
  // The final state: both destinations sent and delivered, none failed, none left unsent.
  EXPECT_EQ(r.out, "job " + id + " (type 100): ended; 2 destinations: 2 sent (2 delivered), 0 "
                   "failed, 0 not sent\n")
      << fleet.summary();
  // Both destinations must be finished with a nonzero sms_no, in the order they were given on the
  // command line.
  EXPECT_EQ(db.scalar("select group_concat(telnum order by id) from sends where `over`=1 and "
                      "sms_no<>0 and messageid=" + id),
            "+15550100,0612345678");

  // status knows the server and the worker's age from this machine's
  // process table (no metrics page here).
  r = run_command({ctl(), "-c", cfg, "status"});
  // With no metrics page, the worker's age comes from the process table. All three lines must be
  // online, with no open job left.
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string head = first_line(r.out);
  EXPECT_EQ(head.rfind("server 127.0.0.1:" + std::to_string(server.port()) +
                           " answers (REMAIN), worker up ",
                       0),
            0u)
      << head;
  EXPECT_NE(head.find("; lines 3 online, 0 offline; 0 open jobs"), std::string::npos) << head;
}

// Right after a registry reload every line is offline until its next
// keepalive: a line heard 10 s ago still counts as online for the note.
TEST(Ctl, SendRightAfterAReloadDoesNotSayNoLineIsOnline) {
  TestDb db("ctl_reload");
  db.exec("insert into mivo (id,name,password,provider,alive,keepalive_time_t) values "
          "(8,'L8','p',3,0,unix_timestamp()-10)");
  SettingsFile cfg(db);
  UdpPeer server;
  CommandResult r = run_with_input({ctl(), "-c", cfg.path(), "-p", std::to_string(server.port()),
                                    "-t", "1", "send", "--provider", "3", "hi", "+15550100"},
                                   "");
  EXPECT_EQ(r.err.find("is online now"), std::string::npos) << r.err;
}

// The rows the web interface would write, checked in MariaDB, and the
// CRON2 datagram received by a stand-in for the server.
TEST(Ctl, SendWritesTheJobAndTellsTheServer) {
  // A UDP peer that never answers plays the server. The test checks the rows the tool writes and
  // the datagram it sends.
  TestDb db("ctl_rows");
  db.exec("insert into mivo (id,name,password,provider,alive) values (7,'L7','p',2,0)");
  SettingsFile cfg(db);
  UdpPeer server;
  const std::string port = std::to_string(server.port());
  // The text is SQL-shaped, and the numbers come from standard input ("-"). The blanks and
  // carriage return around the first number and the empty line after it must be dropped, leaving
  // two numbers.
  CommandResult r = run_with_input(
      {ctl(), "-c", cfg.path(), "-p", port, "-t", "1", "send", "--provider", "2", "--line", "7",
       "x'); drop table sends; --", "-"},
      " +15550100 \r\n\n0612345678\n");
  // The rows are written before the server is asked, so the silence gives status 2 but the job id
  // is still printed.
  EXPECT_EQ(r.status, 2) << r.err;  // the stand-in does not answer
  const std::string id = first_line(r.out);
  EXPECT_EQ(r.out, id + "\n");
  EXPECT_NE(r.err.find("note: no line that may send job " + id + " is online now"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("job " + id + " is written, but the server was not told (CRON2): no reply"),
            std::string::npos)
      << r.err;
  // The datagram sent is the bare word CRON2.
  EXPECT_EQ(server.recv(1000), "CRON2");
  // The last column is 1 when the job's time lies within the last minute.
  const std::vector<Row> m = db.rows(
      "select type,msg,`over`,prov,mivoid,crontime,stoptime,time>now()-interval 1 minute from "
      "message where id=" + id);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0], (Row{"100", "x'); drop table sends; --", "0", "2", "7", "0", "0", "1"}));
  const std::vector<Row> s = db.rows(
      "select telnum,provider,`over`,error_no,sending_line from sends where messageid=" + id +
      " order by id");
  // Each destination keeps its trimmed number, provider 2, over 0, a NULL error_no and
  // sending_line 0.
  EXPECT_EQ(s, (std::vector<Row>{{"+15550100", "2", "0", std::nullopt, "0"},
                                 {"0612345678", "2", "0", std::nullopt, "0"}}));

  // With --json: one object, the server's silence in it.
  r = run_command({ctl(), "-c", cfg.path(), "-p", port, "-t", "1", "--json", "send", "hi", "123"});
  // The next job must get the following id. Its object reports one destination, server_told false,
  // and the reason.
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out.rfind("{\"job\":" + std::to_string(std::stol(id) + 1) +
                            ",\"destinations\":1,\"server_told\":false,\"error\":\"no reply",
                        0),
            0u)
      << r.out;
  EXPECT_EQ(server.recv(1000), "CRON2");

  // Nothing is written when a number is bad, when the line does not exist,
  // or when the text does not fit one MSG datagram.
  const long jobs = db.count("message");
  // The job count is taken just before; each of the four refused sends must exit with 1 and leave
  // it unchanged. Here the second standard-input line is not a number, and the error names it by
  // its line.
  r = run_with_input({ctl(), "-c", cfg.path(), "-p", port, "send", "hi", "-"}, "123\nabc\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("not a number on line 2 of standard input: 'abc'"), std::string::npos)
      << r.err;
  r = run_command({ctl(), "-c", cfg.path(), "-p", port, "send", "--line", "8", "hi", "123"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("no line 8 in mivo"), std::string::npos) << r.err;
  // 1178 bytes of text do not fit one MSG datagram, and the error gives the length.
  r = run_command({ctl(), "-c", cfg.path(), "-p", port, "send", std::string(1178, 'a'), "123"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("1178 bytes"), std::string::npos) << r.err;
  // Input of only blank lines leaves no destination at all.
  r = run_with_input({ctl(), "-c", cfg.path(), "-p", port, "send", "hi", "-"}, "\n \n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(db.count("message"), jobs);
  // No CRON2 follows any refused send; the two earlier ones were already taken by recv.
  EXPECT_FALSE(server.recv(100).has_value());
}

// `send -` refuses a standard-input line as soon as it passes 256 bytes: a
// line that never ends (the pipe stays open) is not waited for.
TEST(Ctl, SendRefusesAnOverLongInputLineAtOnce) {
  TestDb db("ctl_long");
  SettingsFile cfg(db);
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  const std::string line = "123\n" + std::string(300, '5');
  ASSERT_EQ(write(fds[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
  // The read end becomes standard input for the run, and the test's own is restored afterwards.
  // The write end is closed only once the tool has finished.
  const int saved = dup(STDIN_FILENO);
  dup2(fds[0], STDIN_FILENO);
  close(fds[0]);
  // -p 1 is enough, because the tool refuses the input before it writes a job or tells any server.
  CommandResult r = run_command({ctl(), "-c", cfg.path(), "-p", "1", "send", "hi", "-"}, {}, 5000);
  dup2(saved, STDIN_FILENO);
  close(saved);
  close(fds[1]);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("line 2 of standard input is longer than 256 bytes"), std::string::npos)
      << r.err;
  // No message row may have been written.
  EXPECT_EQ(db.count("message"), 0);
}

// `-c` naming a folder, or a file that cannot be read, is an error.
TEST(Ctl, SettingsFileThatCannotBeReadIsAnError) {
  // A folder and a missing path given to -c must both exit with 1, with "cannot read" and the
  // path.
  for (const std::string path : {"/tmp", "/nonexistent/config.inc.php"}) {
    CommandResult r = run_command({ctl(), "-c", path, "-p", "1", "ping"});
    EXPECT_EQ(r.status, 1) << path;
    EXPECT_NE(r.err.find("cannot read " + path), std::string::npos) << r.err;
  }
  // For the folder, the error also carries the system's "Is a directory" text.
  CommandResult r = run_command({ctl(), "-c", "/tmp", "-p", "1", "ping"});
  EXPECT_NE(r.err.find("Is a directory"), std::string::npos) << r.err;
}

TEST(Ctl, JobShowsItsDestinations) {
  TestDb db("ctl_job");
  // Jobs with over 2 are reported as ended and those with over 1 as sending.
  db.exec("insert into message (id,type,`over`) values (1,100,2),(2,100,2),(3,100,1),(4,100,2)");
  // `received` is set by a delivery report; only a sent destination counts
  // as delivered (a failed row with the flag left over does not).
  db.exec(
      "insert into sends (messageid,telnum,`over`,error_no,mivoid,received) values "
      "(1,'+1001',1,NULL,3,1),(1,'+1002',1,NULL,4,0),"
      "(2,'+2001',1,NULL,3,1),(2,'+2002',0,500,3,1),(2,'+2003',0,21,4,0),"
      "(3,'+3001',1,NULL,3,0),(3,'+3002',0,NULL,0,0)");
  // Job 4: one sent and 25 failed, listed in id order, the first 20 only.
  std::string rows = "(4,'+4000',1,NULL,2,1)";
  std::string failed_list;
  for (int i = 1; i <= 25; ++i) {
    rows += ",(4,'+40" + std::to_string(10 + i) + "',0," + std::to_string(100 + i) + ",2,0)";
    if (i <= 20)
      failed_list += "  failed +40" + std::to_string(10 + i) + ": error " +
                     std::to_string(100 + i) + " (line 2)\n";
  }
  db.exec("insert into sends (messageid,telnum,`over`,error_no,mivoid,received) values " + rows);
  SettingsFile cfg(db);
  // job reads only the database, so a port with nothing bound does no harm.
  const std::string closed = std::to_string(free_udp_port());  // job needs no server
  // The exit status is 0 when every destination was sent, 3 once one failed and 4 while one is
  // still pending, as jobs 1, 2 and 3 show. The line shown in each failure is the row's mivoid.
  struct Case {
    const char* id;
    int status;
    std::string out;
  } cases[] = {
      {"1", 0, "job 1 (type 100): ended; 2 destinations: 2 sent (1 delivered), 0 failed, 0 not sent\n"},
      {"2", 3,
       "job 2 (type 100): ended; 3 destinations: 1 sent (1 delivered), 2 failed, 0 not sent\n"
       "  failed +2002: error 500 (line 3)\n"
       "  failed +2003: error 21 (line 4)\n"},
      {"3", 4, "job 3 (type 100): sending; 2 destinations: 1 sent (0 delivered), 0 failed, 1 pending\n"},
      {"4", 3,
       "job 4 (type 100): ended; 26 destinations: 1 sent (1 delivered), 25 failed, 0 not sent\n" +
           failed_list + "  ... and 5 more failed\n"},
  };
  for (const Case& c : cases) {
    CommandResult r = run_command({ctl(), "-c", cfg.path(), "-p", closed, "job", c.id});
    EXPECT_EQ(r.status, c.status) << c.id << r.err;
    EXPECT_EQ(r.out, c.out);
  }
  // An id with no message row gives exit status 1 and one line on standard error.
  CommandResult r = run_command({ctl(), "-c", cfg.path(), "-p", closed, "job", "99"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zovezeri_ctl: no job 99\n");
  // The JSON form carries over, the counts, and each failure with its number, error and line.
  r = run_command({ctl(), "-c", cfg.path(), "-p", closed, "--json", "job", "2"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out,
            "{\"job\":2,\"type\":100,\"over\":2,\"state\":\"ended\",\"destinations\":3,"
            "\"sent\":1,\"delivered\":1,\"failed\":2,\"pending\":0,\"failures\":[{\"number\":"
            "\"+2002\",\"error\":500,\"line\":3},{\"number\":\"+2003\",\"error\":21,\"line\":4}]}\n");
  // In JSON every failure is listed (up to 1,000).
  r = run_command({ctl(), "-c", cfg.path(), "-p", closed, "--json", "job", "4"});
  EXPECT_EQ(r.status, 3);
  // Counts the failure objects in the JSON: all 25 for job 4, where the text form stops at 20.
  size_t listed = 0;
  for (size_t at = 0; (at = r.out.find("{\"number\":", at)) != std::string::npos; ++at) ++listed;
  EXPECT_EQ(listed, 25u) << r.out;

  // --wait follows job 3 until its last destination ends.
  auto waiting = std::async(std::launch::async, [&] {
    // Runs in another thread, so the tool can wait on job 3 while the test finishes the job in the
    // database.
    return run_command({ctl(), "-c", cfg.path(), "-p", closed, "job", "3", "--wait"});
  });
  // Once the tool has read the job (its connection appears, and it has
  // had a moment), the last destination fails.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Waits until a connection to this database other than the test's own shows in the process list,
  // then gives the tool half a second to read the job once.
  while (db.scalar("select count(*) from information_schema.processlist where db='" + db.name() +
                   "' and id<>connection_id()") == "0" &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  db.exec("update sends set error_no=7,mivoid=5 where telnum='+3002'");
  db.exec("update message set `over`=2 where id=3");
  r = waiting.get();
  // The job ends with a failure, so the status is 3. The output holds the first state seen and
  // then the final one.
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_EQ(r.out,
            "job 3 (type 100): sending; 2 destinations: 1 sent (0 delivered), 0 failed, 1 pending\n"
            "job 3 (type 100): ended; 2 destinations: 1 sent (0 delivered), 1 failed, 0 not sent\n"
            "  failed +3002: error 7 (line 5)\n");
}

// The character column where `needle` starts in `line`.
size_t column(const std::string& line, const std::string& needle) {
  const size_t at = line.find(needle);
  if (at == std::string::npos) return std::string::npos;
  size_t n = 0;
  // Counts characters rather than bytes. A byte whose top two bits are 10 is a UTF-8 continuation
  // byte, and only the other bytes are counted, so a two-byte letter counts once. An absent needle
  // gives npos.
  for (size_t i = 0; i < at; ++i) n += (static_cast<unsigned char>(line[i]) & 0xC0) != 0x80;
  return n;
}

// The whole line of text that holds needle, without its newline, or an empty string if needle is
// absent.
std::string line_with(const std::string& text, const std::string& needle) {
  const size_t at = text.find(needle);
  if (at == std::string::npos) return "";
  const size_t start = text.rfind('\n', at) + 1;  // npos + 1 == 0
  // When no newline follows, find gives npos and substr takes the rest of the text.
  return text.substr(start, text.find('\n', at) - start);
}

// A database with three lines, three jobs and three USSD jobs, and no server on the port. status
// exits with 2 but still shows everything from the database.
TEST(Ctl, Status) {
  TestDb db("ctl_status");
  db.exec(
      "insert into mivo (id,name,password,alive,keepalive_time,`signal`,gsm_status,bal) values "
      "(1,'L1','p',1,'2026-01-02 03:04:05',20,'LOGIN',12.5),"
      "(2,'Zürich-7','p',0,NULL,0,'',0),"
      "(3,'L\"3','p',1,'2026-01-02 03:04:06',31,'LOGIN',-1)");
  // Jobs 7 (over 1) and 8 (over 0) are open; job 9 (over 2) is not.
  db.exec("insert into message (id,type,`over`) values (7,100,1),(8,4,0),(9,100,2)");
  // Job 7: the two rows with over 1 are sent, the one with error 5 is failed, and the other three
  // are pending.
  db.exec(
      "insert into sends (messageid,`over`,error_no) values "
      "(7,1,NULL),(7,1,NULL),(7,0,5),(7,0,NULL),(7,0,NULL),(7,0,NULL),(9,1,NULL)");
  // The two-hour-old *102# falls outside the last hour, leaving two USSD jobs.
  db.exec(
      "insert into USSD (TERMID,USSD_MSG,USSD_RETURN,ERROR_MSG,type,INSERTTIME) values "
      "('L1','*100#','Balance 12.50','',1,now()),"
      "('L3','*101#','','timeout',1,now()-interval 10 minute),"
      "('L1','*102#','old','',1,now()-interval 2 hour)");
  SettingsFile settings(db);
  const std::string cfg = settings.path();
  // No server on that port: exit status 2, the database's view all the same.
  const std::string closed = std::to_string(free_udp_port());

  CommandResult r = run_command({ctl(), "-c", cfg, "-p", closed, "status"});
  ASSERT_EQ(r.status, 2) << r.err;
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
  // The STATE heading and both state words must start at the same character column, although the
  // non-ASCII name is longer in bytes than in characters.
  EXPECT_EQ(column(head, "STATE"), column(l1, "online")) << out;
  EXPECT_EQ(column(head, "STATE"), column(zurich, "offline")) << out;
  // column of " 20 " points at its leading blank, so +1 is where the number starts, which must be
  // under the heading.
  EXPECT_EQ(column(head, "SIGNAL"), column(l1, " 20 ") + 1) << out;
  EXPECT_NE(l1.find("LOGIN"), std::string::npos);
  EXPECT_NE(l1.find("12.5"), std::string::npos);
  // Job 7: 6 destinations, 2 sent, 1 failed, 3 pending; job 9 is finished.
  const std::string job_head = line_with(out, "DESTINATIONS");
  // Job rows are indented by two blanks, so "  7 " finds job 7's row.
  const std::string job7 = line_with(out, "  7 ");
  EXPECT_EQ(column(job_head, "PENDING"), column(job7, " 3") + 1) << out;
  std::istringstream words(job7);
  // Split on whitespace, the row must read id, type, over, destinations, sent, failed and pending.
  EXPECT_EQ(std::vector<std::string>(std::istream_iterator<std::string>(words), {}),
            (std::vector<std::string>{"7", "100", "1", "6", "2", "1", "3"}));
  EXPECT_NE(out.find("answered"), std::string::npos);
  EXPECT_NE(out.find("timeout"), std::string::npos);
  EXPECT_EQ(out.find("*102#"), std::string::npos);

  EXPECT_NE(first_line(out).find("; lines 2 online, 1 offline; 2 open jobs"), std::string::npos)
      << out;

  r = run_command({ctl(), "-c", cfg, "-p", closed, "--json", "status"});
  ASSERT_EQ(r.status, 2) << r.err;
  const std::string& js = r.out;
  // In JSON the counts follow the server object, and the lines array comes next.
  EXPECT_NE(js.find("},\"lines_online\":2,\"lines_offline\":1,\"open_jobs_count\":2,\"lines\":["),
            std::string::npos)
      << js;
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
  settings.write("$dbuser='nobody';\n$dbpw='wrong';\n$dbname='nothing';\n");
  // The file now holds credentials that cannot connect, and -t 2 keeps the server wait short. The
  // database error gives status 1, while the text output still starts with the server's line.
  r = run_command({ctl(), "-c", cfg, "-p", closed, "-t", "2", "status"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cannot connect to database nothing"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("does not answer"), std::string::npos) << r.out;
  r = run_command({ctl(), "-c", cfg, "-p", closed, "-t", "2", "--json", "status"});
  EXPECT_EQ(r.status, 1);
  // In JSON only the error object is printed, on standard output.
  EXPECT_EQ(r.out.rfind("{\"error\":\"cannot connect to database nothing", 0), 0u) << r.out;
  EXPECT_EQ(r.err, "");
}

// The number before `unit` in the text's line that holds `needle`.
long number_in_line(const std::string& text, const std::string& needle, const std::string& unit) {
  // Returns -1000000 when the line or the unit is missing, a value no age here can take.
  const std::string l = line_with(text, needle);
  const size_t at = l.find(unit);
  if (at == std::string::npos) return -1000000;
  // Backs up from just before unit over digits and minus signs. find_last_not_of gives the last
  // other byte or npos, so +1 is either the number's first byte or 0.
  const size_t start = l.find_last_not_of("-0123456789", at - 1) + 1;
  return atol(l.c_str() + start);
}

// Server instances sharing the database: each with its heartbeat's age by
// the tool's clock and the lines it holds (only those online).
TEST(Ctl, StatusShowsTheInstances) {
  TestDb db("ctl_instances");
  // Heartbeats are set relative to t0, so each age shown must lie between its offset and that
  // offset plus the seconds the run took.
  const long t0 = static_cast<long>(time(nullptr));
  db.exec("insert into mivo (id,name,password,alive) values (1,'L1','p',1),(2,'L2','p',0),"
          "(3,'L3','p',1),(4,'L4','p',1),(5,'L5','p',1)");
  db.exec("update mivo set instance='east' where id in (1,2,3)");
  db.exec("update mivo set instance='west' where id=4");
  db.exec("insert into heartbeat (name,beat) values ('west'," + std::to_string(t0 - 95) +
          "),('east'," + std::to_string(t0 - 3) + "),('idle'," + std::to_string(t0) + ")");
  SettingsFile settings(db);
  const std::string closed = std::to_string(free_udp_port());

  CommandResult r = run_command({ctl(), "-c", settings.path(), "-p", closed, "status"});
  const long t1 = static_cast<long>(time(nullptr));
  ASSERT_EQ(r.status, 2) << r.err;
  const std::string& out = r.out;
  EXPECT_NE(out.find("\ninstances (3)\n"), std::string::npos) << out;
  // In name order; the ages by the tool's clock (a second may tick).
  EXPECT_LT(out.find("  east "), out.find("  idle "));
  EXPECT_LT(out.find("  idle "), out.find("  west "));
  // Each row is an instance with its minimum age and the online lines it holds: east 2 of its 3,
  // idle none, west 1.
  struct Expect {
    const char* name;
    long age;
    const char* lines;
  } expected[] = {{"  east ", 3, "2"}, {"  idle ", 0, "0"}, {"  west ", 95, "1"}};
  const std::string head = line_with(out, "HEARTBEAT");
  for (const Expect& e : expected) {
    SCOPED_TRACE(e.name);
    const long age = number_in_line(out, e.name, " s ago");
    EXPECT_GE(age, e.age);
    // t1 - t0 is the number of seconds that passed during the run, so a tick of the clock cannot
    // fail the check.
    EXPECT_LE(age, e.age + (t1 - t0));
    // The lines held: the last column, aligned under its heading.
    const std::string row = line_with(out, e.name);
    // The last word of each row is the count of lines held.
    EXPECT_EQ(row.substr(row.rfind(' ') + 1), e.lines) << out;
    // That count must start where the LINES HELD heading starts.
    EXPECT_EQ(column(head, "LINES HELD"), row.rfind(' ') + 1) << out;
  }

  r = run_command({ctl(), "-c", settings.path(), "-p", closed, "--json", "status"});
  const long t2 = static_cast<long>(time(nullptr));
  ASSERT_EQ(r.status, 2) << r.err;
  const std::string& js = r.out;
  const size_t at = js.find(",\"instances\":[{\"name\":\"east\",\"heartbeat_age_seconds\":");
  ASSERT_NE(at, std::string::npos) << js;
  long ages[3];
  // sscanf matches the literal JSON between the numbers. A count of 3 proves the names, their
  // order and the line counts up to the third age.
  ASSERT_EQ(sscanf(js.c_str() + at,
                   ",\"instances\":[{\"name\":\"east\",\"heartbeat_age_seconds\":%ld,\"lines\":2},"
                   "{\"name\":\"idle\",\"heartbeat_age_seconds\":%ld,\"lines\":0},"
                   "{\"name\":\"west\",\"heartbeat_age_seconds\":%ld,\"lines\":1}]}\n",
                   &ages[0], &ages[1], &ages[2]),
            3)
      << js;
  const long base[] = {3, 0, 95};
  for (int i = 0; i < 3; ++i) {
    EXPECT_GE(ages[i], base[i]) << js;
    EXPECT_LE(ages[i], base[i] + (t2 - t0)) << js;
  }

  // A database of an older schema, without the heartbeat table or without
  // the instance of a line: status works, and shows no instances.
  const struct {
    const char* change;
    const char* said;
  } older[] = {{"drop table heartbeat", "the heartbeat table"},
               {"alter table mivo drop column instance", "the instance column of mivo"}};
  // Two older schemas, one without the heartbeat table and one without mivo's instance column.
  // status must name what is missing and still list the lines.
  for (const auto& o : older) {
    SCOPED_TRACE(o.change);
    TestDb old_db("ctl_old_schema");
    old_db.exec("insert into mivo (id,name,password,alive) values (1,'L1','p',1)");
    old_db.exec(o.change);
    SettingsFile old_settings(old_db);
    r = run_command({ctl(), "-c", old_settings.path(), "-p", closed, "status"});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.out.find("\ninstances: not recorded (an older schema, without " +
                         std::string(o.said) + ")\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("lines (1)\n"), std::string::npos) << r.out;
    r = run_command({ctl(), "-c", old_settings.path(), "-p", closed, "--json", "status"});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.out.find(",\"lines\":[{\"id\":1,"), std::string::npos) << r.out;
    // JSON gives an empty instances array.
    EXPECT_NE(r.out.find(",\"instances\":[]}\n"), std::string::npos) << r.out;
  }
}

// Received SMS, oldest first, with texts exactly as the senders wrote them:
// line breaks, quotes, backslashes, emoji and SQL in a text or a line name
// change neither the listing nor the statement.
TEST(Ctl, Received) {
  // The hostile text holds a single quote, SQL, a backslash, double quotes, an emoji, CR LF and a
  // tab. esc escapes it for the insert, and the tool must print it back byte for byte.
  TestDb db("ctl_received");
  const std::string hostile = "x'); drop table receive; -- \\ \"q\" 😀\r\n\ttab";
  // Rows 8 and 11 have no time, row 9's line name differs from L1 only in case, and row 11 holds a
  // NUL byte.
  db.exec("insert into receive (id,srcnum,msg,mivoid,mivoname,time) values "
          "(3,'+15550100','hello\nworld',1,'L1','2026-01-02 03:04:05'),"
          "(5,'+15550101','" + db.esc(hostile) + "',2,'Zürich-7','2026-01-02 03:04:06'),"
          "(8,'+15550102','last',1,'L1',NULL),"
          "(9,'+15550103','from l1',4,'l1','2026-01-02 03:04:07'),"
          "(11,'+15550104','" + db.esc(std::string("nul\0byte", 8)) + "',5,'L5',NULL)");
  SettingsFile cfg(db);
  // Each listing is a header line with id, time, line, sender and the text's length in bytes, then
  // the text and a newline: "hello\nworld" is 11 bytes.
  const std::string sms3 = "SMS 3, 2026-01-02 03:04:05, line L1, from +15550100 (11 bytes):\nhello\nworld\n";
  const std::string sms5 = "SMS 5, 2026-01-02 03:04:06, line Zürich-7, from +15550101 (" +
                           std::to_string(hostile.size()) + " bytes):\n" + hostile + "\n";
  // A NULL time is shown as "no time".
  const std::string sms8 = "SMS 8, no time, line L1, from +15550102 (4 bytes):\nlast\n";
  const std::string sms9 = "SMS 9, 2026-01-02 03:04:07, line l1, from +15550103 (7 bytes):\nfrom l1\n";
  // std::string built with an explicit length keeps the NUL byte, where a plain literal would end.
  const std::string sms11 = "SMS 11, no time, line L5, from +15550104 (8 bytes):\n" +
                            std::string("nul\0byte", 8) + "\n";
  // Each case is the arguments after "received", the expected standard output and the expected
  // standard error. Listings are separated by empty lines, and every case exits with 0.
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string err;
  } cases[] = {
      {{}, sms3 + "\n" + sms5 + "\n" + sms8 + "\n" + sms9 + "\n" + sms11, ""},
      // --after is exclusive: the id given is not listed again.
      {{"--after", "5"}, sms8 + "\n" + sms9 + "\n" + sms11, ""},
      {{"--after", "11"}, "", "zovezeri_ctl: no SMS received after id 11\n"},
      {{"--limit", "2"}, sms3 + "\n" + sms5,
       "zovezeri_ctl: 2 SMS listed, more follow: received --after 5\n"},
      {{"--limit", "5"}, sms3 + "\n" + sms5 + "\n" + sms8 + "\n" + sms9 + "\n" + sms11, ""},
      // A line's name byte for byte.
      {{"--line", "L1"}, sms3 + "\n" + sms8, ""},
      {{"--line", "l1", "--after", "3"}, sms9, ""},
      {{"--line", "Zürich-7"}, sms5, ""},
      {{"--line", "L1' or '1'='1"}, "",
       "zovezeri_ctl: no SMS received after id 0 on line L1' or '1'='1\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {ctl(), "-c", cfg.path(), "-p", "1", "received"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    CommandResult r = run_command(argv);
    // A label for failures; every case with arguments has at least two of them.
    const std::string what = c.args.empty() ? "(all)" : c.args[0] + " " + c.args[1];
    EXPECT_EQ(r.status, 0) << what << r.err;
    EXPECT_EQ(r.out, c.out) << what;
    EXPECT_EQ(r.err, c.err) << what;
  }
  // All five rows are still there, so no text or line name ran as SQL.
  EXPECT_EQ(db.count("receive"), 5);

  // JSON: one document, the texts escaped, where to go on from.
  CommandResult r = run_command(
      {ctl(), "-c", cfg.path(), "-p", "1", "--json", "received", "--after", "3", "--limit", "1"});
  EXPECT_EQ(r.status, 0) << r.err;
  // With --after 3 and --limit 1, only SMS 5 is listed. Its text is escaped for JSON, last_id is 5
  // and more is true.
  EXPECT_EQ(r.out,
            "{\"received\":[{\"id\":5,\"time\":\"2026-01-02 03:04:06\",\"line\":\"Zürich-7\","
            "\"line_id\":2,\"sender\":\"+15550101\",\"text\":\"x'); drop table receive; -- "
            "\\\\ \\\"q\\\" 😀\\r\\n\\ttab\",\"smsc\":\"\"}],\"count\":1,\"last_id\":5,"
            "\"more\":true}\n");
  EXPECT_EQ(r.err, "");
  r = run_command({ctl(), "-c", cfg.path(), "-p", "1", "received", "--json", "--after", "9"});
  EXPECT_NE(r.out.find(",\"text\":\"nul\\u0000byte\","), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("],\"count\":1,\"last_id\":11,\"more\":false}\n"), std::string::npos)
      << r.out;
  // Past the last id, the JSON still gives last_id 11, the point to go on from.
  r = run_command({ctl(), "-c", cfg.path(), "-p", "1", "received", "--json", "--after", "11"});
  EXPECT_EQ(r.out, "{\"received\":[],\"count\":0,\"last_id\":11,\"more\":false}\n");
  EXPECT_EQ(r.err, "");

  // A database that cannot be reached: a clear error.
  SettingsFile wrong(db, "$dbpw='wrong';\n");
  // The later $dbpw line replaces the good password, since a later line wins.
  r = run_command({ctl(), "-c", wrong.path(), "-p", "1", "-t", "2", "received"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cannot connect to database " + db.name()), std::string::npos) << r.err;
}

// `status --summary` is one block of five lines, whatever the size of the
// fleet: the counts of lines, jobs and USSD jobs, the instances by name.
TEST(Ctl, StatusSummary) {
  // 500 lines, ids 1 to 400 alive and 1 to 390 logged in to GSM. east holds 1 to 300 and west 301
  // to 500, so west holds 100 online lines of its 200.
  TestDb db("ctl_summary");
  std::string lines;
  for (int i = 1; i <= 500; ++i) {
    // 400 online (the first 390 logged in to GSM), 100 offline.
    lines += std::string(i > 1 ? "," : "") + "(" + std::to_string(i) + ",'L" + std::to_string(i) +
             "','p'," + (i <= 400 ? "1" : "0") + ",'" + (i <= 390 ? "LOGIN" : "") + "')";
  }
  db.exec("insert into mivo (id,name,password,alive,gsm_status) values " + lines);
  db.exec("update mivo set instance='east' where id<=300");
  db.exec("update mivo set instance='west' where id>300");
  const long t0 = static_cast<long>(time(nullptr));
  // Heartbeats 100000 s ahead and 100000 s behind.
  db.exec("insert into heartbeat (name,beat) values ('east'," + std::to_string(t0 + 100000) +
          "),('west'," + std::to_string(t0 - 100000) + ")");
  // Jobs 7 and 8 are open. Their 5 destinations are 2 sent, 1 failed (error 5) and 2 pending.
  db.exec("insert into message (id,type,`over`) values (7,100,1),(8,4,0),(9,100,2)");
  db.exec(
      "insert into sends (messageid,`over`,error_no) values "
      "(7,1,NULL),(7,1,NULL),(7,0,5),(7,0,NULL),(8,0,NULL),(9,1,NULL)");
  // In the last hour, one job is answered, one failed with a timeout and one is not answered yet;
  // the two-hour-old row is left out.
  db.exec(
      "insert into USSD (TERMID,USSD_MSG,USSD_RETURN,ERROR_MSG,type,INSERTTIME) values "
      "('L1','*100#','Balance 12.50','',1,now()),('L2','*100#','','',1,now()),"
      "('L3','*101#','','timeout',1,now()-interval 10 minute),"
      "('L1','*102#','old','',1,now()-interval 2 hour)");
  SettingsFile settings(db);
  const std::string closed = std::to_string(free_udp_port());

  CommandResult r = run_command({ctl(), "-c", settings.path(), "-p", closed, "status", "--summary"});
  ASSERT_EQ(r.status, 2) << r.err;
  std::vector<std::string> got;
  std::istringstream text(r.out);
  // Each output line is collected so the count and every line can be checked.
  for (std::string l; std::getline(text, l);) got.push_back(l);
  ASSERT_EQ(got.size(), 5u) << r.out;
  EXPECT_EQ(got[0].rfind("server 127.0.0.1:" + closed + " does not answer: no server", 0), 0u);
  EXPECT_NE(got[0].find("; lines 400 online, 100 offline; 2 open jobs"), std::string::npos)
      << got[0];
  // The heartbeats are the database's clock against this one: far enough
  // apart that a second does not change the words.
  EXPECT_EQ(got[1].rfind("instances: 2: east (", 0), 0u) << got[1];
  // east holds 300 lines because all of ids 1 to 300 are online.
  EXPECT_NE(got[1].find(" s ahead, 300 lines), west ("), std::string::npos) << got[1];
  EXPECT_NE(got[1].find(" s ago, 100 lines)"), std::string::npos) << got[1];
  EXPECT_EQ(got[2], "lines: 500 in all, 400 online (390 logged in to GSM), 100 offline");
  EXPECT_EQ(got[3], "open jobs: 2, 5 destinations: 2 sent, 1 failed, 2 pending");
  EXPECT_EQ(got[4], "USSD jobs of the last hour: 3: 1 answered, 1 failed, 1 not answered yet");

  r = run_command(
      {ctl(), "-c", settings.path(), "-p", closed, "--json", "status", "--summary"});
  ASSERT_EQ(r.status, 2) << r.err;
  // The JSON summary is a single line.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
  // In the USSD counts, "sent" is the job not answered yet.
  EXPECT_NE(r.out.find("},\"lines_online\":400,\"lines_offline\":100,\"lines_gsm_login\":390,"
                       "\"open_jobs_count\":2,\"open_jobs_destinations\":{\"destinations\":5,"
                       "\"sent\":2,\"failed\":1,\"pending\":2},\"ussd_last_hour_count\":{"
                       "\"answered\":1,\"failed\":1,\"sent\":1},\"instances\":[{\"name\":\"east\","),
            std::string::npos)
      << r.out;
  // With --summary, JSON leaves out the lines array.
  EXPECT_EQ(r.out.find("\"lines\":["), std::string::npos) << r.out;

  // Without --summary, every line is listed (the long form).
  r = run_command({ctl(), "-c", settings.path(), "-p", closed, "status"});
  // Without --summary, each of the 500 lines gets its own output line.
  EXPECT_GT(std::count(r.out.begin(), r.out.end(), '\n'), 500);
}

}  // namespace
}  // namespace zovezeri::testing
