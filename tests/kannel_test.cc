// Kannel (Debian's bearerbox and smsbox) as a real SMPP client of
// zovezeri-api: an SMS sent to its sendsms URL goes out on a fleet_sim line
// and its dlr-url hears the delivery; an SMS a line receives reaches its
// get-url service. Kannel is an SMPP client here only. Skipped, saying so,
// where Kannel cannot be installed.
#include <gtest/gtest.h>
#include <httplib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "support/api_process.h"
#include "support/command.h"
#include "support/fleet_process.h"
#include "support/server_process.h"
#include "support/smpp_fleet.h"
#include "support/test_db.h"
#include "support/udp_peer.h"

namespace zovezeri::testing {
namespace {

const char* kBearerbox = "/usr/sbin/bearerbox";
const char* kSmsbox = "/usr/sbin/smsbox";

// Kannel from Debian, installed when missing; false when it cannot be.
bool have_kannel() {
  // Fast path: when both programs are already executable, nothing is installed.
  if (access(kBearerbox, X_OK) == 0 && access(kSmsbox, X_OK) == 0) return true;
  // The install runs first without refreshing the package lists. Only if that fails are the lists
  // updated and the install retried. All output is discarded, so a failure shows only as a nonzero
  // status.
  const CommandResult r = run_command(
      {"sh", "-c",
       "DEBIAN_FRONTEND=noninteractive apt-get install -y -q kannel >/dev/null 2>&1 || "
       "(apt-get update -q >/dev/null 2>&1 && DEBIAN_FRONTEND=noninteractive apt-get install -y "
       "-q kannel >/dev/null 2>&1)"});
  // Success needs both a zero exit status and both binaries actually executable afterwards.
  return r.status == 0 && access(kBearerbox, X_OK) == 0 && access(kSmsbox, X_OK) == 0;
}

// A program as a child process, its output in `log`; killed when destroyed.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::string& log) {
    pid_ = fork();
    if (pid_ == 0) {
      // The child gets its own process group, so signals sent to the test's group do not reach the
      // Kannel boxes.
      setpgid(0, 0);
      // stdout is reopened onto the log and stderr is duplicated onto it, so both streams land in
      // one file. If the redirection fails, the child exits with 127 without running anything.
      if (freopen(log.c_str(), "w", stdout) == nullptr || dup2(1, 2) < 0) _exit(127);
      std::vector<char*> a;
      // execv wants non-const char pointers; argv[0] serves both as the path to run and as the
      // program's name.
      for (const std::string& s : argv) a.push_back(const_cast<char*>(s.c_str()));
      a.push_back(nullptr);
      execv(a[0], a.data());
      // Reached only when execv fails; _exit keeps the child from running the test's exit handlers
      // and destructors.
      _exit(127);
    }
  }
  ~Child() {
    // pid_ stays -1 when fork failed, and then there is no process to stop.
    if (pid_ <= 0) return;
    // SIGTERM first, then up to 50 polls of 100 ms each, about 5 s, for the program to exit by
    // itself.
    kill(pid_, SIGTERM);
    for (int i = 0; i < 50 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Then SIGKILL and a blocking wait.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
};

// The application behind Kannel: its get-url and dlr-url, recorded.
class UrlRecorder {
 public:
  UrlRecorder() {
    port_ = free_tcp_port();
    // A catch-all GET handler records every request, whatever its path, and answers with an empty
    // body.
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu_);
      seen_.push_back(req);
      res.set_content("", "text/plain");
    });
    // listen blocks, so it runs on its own thread. The constructor spins until the server runs, so
    // the port is bound before Kannel is pointed at it.
    thread_ = std::thread([this] { server_.listen("127.0.0.1", port_); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~UrlRecorder() {
    // stop makes listen return, which lets join finish.
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  // The requests to `path` so far.
  std::vector<httplib::Request> at(const std::string& path) {
    // The server thread may append while a test reads, so copies are taken under the same mutex.
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<httplib::Request> out;
    for (const auto& r : seen_)
      if (r.path == path) out.push_back(r);
    return out;
  }

 private:
  int port_ = 0;
  httplib::Server server_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<httplib::Request> seen_;
};

// Percent-encodes every byte except letters, digits and "-_.~". Multibyte UTF-8 is encoded byte by
// byte: "ü" (0xC3 0xBC) becomes "%C3%BC", and a space becomes "%20".
std::string url_encode(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      // Four bytes hold "%XX" plus the terminator.
      char buf[4];
      snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

// Whether a TCP connection to 127.0.0.1:`port` is taken.
bool accepts(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A refused or failed connect gives false; each call uses a fresh socket and closes it.
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

template <typename F>
bool within(int seconds, F f) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  // f is checked before the deadline, so it runs at least once. It is then polled every 200 ms;
  // with 10 seconds, that is about 50 checks.
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return true;
}

TEST(Kannel, SendsThroughTheFleetHearsItsDeliveryAndGetsReceivedSms) {
  // A missing Kannel skips the test instead of failing it.
  if (!have_kannel()) GTEST_SKIP() << "Kannel (bearerbox, smsbox) cannot be installed here";
  SmppFleet f("kannel");
  ASSERT_NO_FATAL_FAILURE(f.start(2, 120, "kannel", "smpp,mo"));
  // Waits up to 10 s for exactly two event_cursor rows with consumer 'smpp' before any Kannel
  // process starts.
  ASSERT_TRUE(within(10, [&] { return f.db.count("event_cursor", "consumer='smpp'") == 2; }));

  UrlRecorder app;
  char tmpl[] = "/tmp/zovezeri-kannel-XXXXXX";
  // mkdtemp fills in the XXXXXX of tmpl in place, so tmpl then names the created directory.
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  struct Remove {  // also when an assertion ends the test early
    std::string dir;
    ~Remove() { std::filesystem::remove_all(dir); }
  } remove{dir};
  // Three separate free ports: the admin port, the link between bearerbox and smsbox, and smsbox's
  // sendsms HTTP port.
  const int admin = free_tcp_port(), boxport = free_tcp_port(), sendsms = free_tcp_port();
  const std::string app_url = "http://127.0.0.1:" + std::to_string(app.port());
  // The smsc group logs in to the fleet's SMPP port as a transceiver with the fleet's password.
  // The catch-all sms-service forwards each received SMS to /mo, with %p, %P and %a as the from,
  // to and text parameters that the test checks later.
  std::ofstream(dir + "/kannel.conf")
      << "group = core\nadmin-port = " << admin << "\nadmin-password = secret\n"
      << "smsbox-port = " << boxport << "\nlog-file = \"" << dir << "/bearerbox.log\"\n"
      << "log-level = 0\nbox-allow-ip = 127.0.0.1\nadmin-allow-ip = 127.0.0.1\n"
      << "dlr-storage = internal\n\n"
      << "group = smsc\nsmsc = smpp\nsmsc-id = zovezeri\nhost = 127.0.0.1\nport = " << f.smpp_port
      << "\ntransceiver-mode = true\nsmsc-username = kannel\nsmsc-password = " << f.password
      << "\nsystem-type = \"\"\nenquire-link-interval = 30\nmax-pending-submits = 10\n\n"
      << "group = smsbox\nbearerbox-host = 127.0.0.1\nbearerbox-port = " << boxport
      << "\nsendsms-port = " << sendsms << "\nlog-file = \"" << dir
      << "/smsbox.log\"\nlog-level = 0\n\n"
      << "group = sendsms-user\nusername = shop\npassword = shop\n\n"
      << "group = sms-service\nkeyword = default\ncatch-all = true\nmax-messages = 0\n"
      << "get-url = \"" << app_url << "/mo?from=%p&to=%P&text=%a\"\n";
  Child bearerbox({kBearerbox, dir + "/kannel.conf"}, dir + "/bearerbox.out");
  // Reads a whole file into a string for failure messages; a missing file gives an empty string.
  const auto file = [&](const std::string& name) {
    std::ifstream in(dir + "/" + name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // smsbox gives up at once when the bearerbox does not listen yet.
  ASSERT_TRUE(within(30, [&] { return accepts(boxport); })) << file("bearerbox.log");
  Child smsbox({kSmsbox, dir + "/kannel.conf"}, dir + "/smsbox.out");
  // Kannel binds.
  ASSERT_TRUE(
      within(30,
             [&] {
               return http("GET", f.api->url("/metrics")).body.find("zovezeri_smpp_binds 1") !=
                      std::string::npos;
             }))
      << file("bearerbox.log") << f.api->log();

  // An SMS through sendsms, with a dlr-url for every report.
  const std::string dlr = app_url + "/dlr?type=%d&answer=%A";
  // Declared outside the retry lambda, so the last status and body appear in the failure message.
  HttpReply r;
  ASSERT_TRUE(within(
      30,
      [&] {
        // Retried for up to 30 s because smsbox may not accept requests yet. "%2B15550100" is
        // "+15550100" already encoded. The dlr-url is encoded whole, so its %d and %A reach Kannel
        // as placeholders rather than as URL escapes.
        r = http("GET",
                 "http://127.0.0.1:" + std::to_string(sendsms) +
                     "/cgi-bin/sendsms?username=shop&password=shop&from=shop&to=%2B15550100&text=" +
                     url_encode("Hello from Kannel über SMPP") +
                     "&charset=UTF-8&coding=0&dlr-mask=3&dlr-url=" + url_encode(dlr));
        return r.status == 202;
      }))
      << r.status << " " << r.body << file("smsbox.log");
  ASSERT_TRUE(within(60, [&] { return f.db.count("sends", "`over`=1 and received=1") == 1; }))
      << f.fleet->summary() << f.api->log() << file("bearerbox.log");
  // The non-ASCII text must arrive intact after the trip through charset=UTF-8, Kannel and SMPP.
  EXPECT_EQ(f.db.scalar("select m.msg from message m join sends s on s.messageid=m.id"),
            "Hello from Kannel über SMPP");
  ASSERT_TRUE(within(60,
                     [&] {
                       // Reports with another type value are passed over; only one with type 1
                       // ends the wait.
                       for (const auto& q : app.at("/dlr"))
                         if (q.get_param_value("type") == "1") return true;
                       return false;
                     }))
      << file("bearerbox.log") << f.api->log();

  // An SMS a line receives reaches the get-url service.
  f.db.exec("insert into mivo (name,password,num) values ('L1','secret','+15559000')");
  UdpPeer line;
  // Sent after the row is inserted, so the server loads the new line, as the keepalive tests do
  // after inserting rows.
  line.send(f.server.port(), "mivo");
  ASSERT_TRUE(within(10, [&] {
    // The keepalive is resent on each poll until the row is alive, since a single UDP datagram may
    // be lost or may arrive before the load.
    line.send(f.server.port(), "req:1;id:L1;pass:secret;num:+15559000;signal:20;gsm_status:LOGIN;");
    return f.db.count("mivo", "name='L1' and alive=1") == 1;
  }));
  // The text has UTF-8 and an apostrophe; get-url must show it unchanged, with "to" set to the
  // line's number +15559000.
  line.send(f.server.port(), "RECEIVE:1;id:L1;password:secret;srcnum:+15550123;msg:Grüße, it's me");
  ASSERT_TRUE(within(60, [&] { return !app.at("/mo").empty(); }))
      << file("smsbox.log") << file("bearerbox.log") << f.api->log();
  // Only the first forwarded request is checked.
  const httplib::Request mo = app.at("/mo")[0];
  EXPECT_EQ(mo.get_param_value("from"), "+15550123");
  EXPECT_EQ(mo.get_param_value("to"), "+15559000");
  EXPECT_EQ(mo.get_param_value("text"), "Grüße, it's me");
  EXPECT_EQ(f.api->terminate(), 0) << f.api->log();
}

}  // namespace
}  // namespace zovezeri::testing
