// The real binary: detaching, the supervisor restarting a killed worker,
// and a worker started before its database that retries until it can serve.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <netinet/in.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <fstream>
#include <sstream>

#include <chrono>
#include <thread>

#include "support/command.h"
#include "support/script_recorder.h"
#include "support/server_process.h"
#include "support/test_db.h"
#include "support/udp_peer.h"

namespace zovezeri::testing {
namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(Supervisor, RestartsAKilledWorker) {
  TestDb db("supervisor");
  ServerProcess server(db.name());
  server.start();
  ASSERT_TRUE(server.wait_serving(10000)) << server.stderr_text();
  const pid_t supervisor = server.supervisor_pid();
  const pid_t first = server.worker_pid();
  ASSERT_GT(first, 0);

  const auto killed_at = std::chrono::steady_clock::now();
  ASSERT_EQ(kill(first, SIGKILL), 0);
  ASSERT_TRUE(server.wait_stderr("child exit\n", 5000)) << server.stderr_text();
  ASSERT_TRUE(server.wait_stderr("mysys over\n", 5000)) << server.stderr_text();
  const auto restarted_after = std::chrono::steady_clock::now() - killed_at;
  EXPECT_GE(restarted_after, std::chrono::milliseconds(900));  // the 1-second pause

  ASSERT_TRUE(server.wait_serving(10000));
  EXPECT_EQ(server.supervisor_pid(), supervisor);
  const pid_t second = server.worker_pid();
  EXPECT_GT(second, 0);
  EXPECT_NE(second, first);
  // The new worker started from the top: configuration and log again.
  const std::string err = server.stderr_text();
  EXPECT_NE(err.find("Server Start!", err.find("mysys over")), std::string::npos);
}

// A stop signal sent to the supervisor alone (a server run by hand) stops
// its worker, then the supervisor: no process is left and the port is free,
// also when the signal comes in the pause before a restart.
TEST(Supervisor, AStopSignalEndsTheWorkerAndThenTheSupervisor) {
  TestDb db("stopsig");
  struct Case {
    int sig;
    bool in_restart_pause;
  } cases[] = {{SIGTERM, false}, {SIGINT, false}, {SIGTERM, true}};
  auto port_free = [](int port) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
  };
  for (const Case& c : cases) {
    const std::string what = std::string(strsignal(c.sig)) + (c.in_restart_pause ? ", pause" : "");
    ServerProcess server(db.name());
    server.start();
    ASSERT_TRUE(server.wait_serving(10000)) << server.stderr_text();
    const pid_t supervisor = server.supervisor_pid();
    if (c.in_restart_pause) {
      ASSERT_EQ(kill(server.worker_pid(), SIGKILL), 0);
      ASSERT_TRUE(server.wait_stderr("child exit\n", 5000)) << what;
    }
    ASSERT_EQ(kill(supervisor, c.sig), 0);
    int status = -1;
    for (int i = 0; i < 500 && waitpid(supervisor, &status, WNOHANG) != supervisor; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << what << " " << status;
    reap_children();
    EXPECT_FALSE(child_named(getpid(), "zovezeri", server.dir())) << what;
    EXPECT_TRUE(port_free(server.port())) << what;
    EXPECT_EQ(server.stderr_text().find("mysys over"), std::string::npos) << what;
  }
}

// A script that hangs holds none of the worker's descriptors: the next
// worker binds the port and serves at once.
TEST(Supervisor, AHangingScriptDoesNotBlockTheNextWorker) {
  TestDb db("hangscript");
  db.exec("insert into mivo (id,name,password) values (1,'L1','p1')");
  ScriptRecorder php;
  php.set_sleep_ms(30000);
  ServerProcess server(db.name());
  server.start();
  ASSERT_TRUE(server.wait_serving(10000)) << server.stderr_text();
  UdpPeer line;
  line.send(server.port(), "req:1;id:L1;pass:p1;num:5;signal:9;gsm_status:LOGIN;");
  ASSERT_TRUE(line.recv(2000));
  line.send(server.port(), "RECEIVE:7;id:L1;password:p1;srcnum:+1;msg:hi");
  ASSERT_EQ(line.recv(2000).value_or("-"), "RECEIVE 7 OK");
  ASSERT_EQ(php.wait_calls(1).size(), 1u);  // the web-hook's script is asleep
  const pid_t sleeper = *child_named(server.worker_pid(), "php");

  ASSERT_EQ(kill(server.worker_pid(), SIGKILL), 0);
  EXPECT_TRUE(server.wait_serving(3000)) << server.stderr_text();
  EXPECT_EQ(server.stderr_text().find("bind error"), std::string::npos);
  EXPECT_EQ(kill(sleeper, 0), 0);  // still asleep, now ours
  kill(sleeper, SIGKILL);
  reap_children();
}

TEST(Supervisor, WorkerWaitsForItsDatabase) {
  TestDb db("dbwait");
  const char* real = getenv("MYSQL_UNIX_PORT");
  ASSERT_NE(real, nullptr) << "run under scripts/test";
  // The server's socket path does not exist yet: the database is "down".
  char tmpl[] = "/tmp/zovezeri-sock-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string link = std::string(tmpl) + "/db.sock";
  ServerProcess late(db.name(), {{"MYSQL_UNIX_PORT", link}});
  late.start();
  ASSERT_TRUE(late.wait_stderr("Error connecting to database:", 5000)) << late.stderr_text();
  EXPECT_FALSE(late.wait_serving(500));  // the socket is not bound before the database answers

  ASSERT_EQ(symlink(real, link.c_str()), 0);  // the database comes up
  ASSERT_TRUE(late.wait_serving(12000)) << late.stderr_text();
  unlink(link.c_str());
  rmdir(tmpl);
  // The cause was said in the log (once: less than a minute passed), and
  // the connection's return.
  const std::string log = slurp(late.dir() + "/dopost.log");
  const size_t down = log.find("cannot be used: Can't connect");
  EXPECT_NE(down, std::string::npos) << log;
  EXPECT_EQ(log.find("cannot be used", down + 1), std::string::npos) << log;
  EXPECT_NE(log.find("database connection is back", down), std::string::npos) << log;
}

// A socket standing for systemd's $NOTIFY_SOCKET, in a folder of its own.
class NotifySocket {
 public:
  NotifySocket() {
    char tmpl[] = "/tmp/zovezeri-notify-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = tmpl;
    path_ = dir_ + "/notify";
    fd_ = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind");
  }
  ~NotifySocket() {
    close(fd_);
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  const std::string& path() const { return path_; }
  // The next message, or "" when none comes within `timeout_ms`.
  std::string next(int timeout_ms) const {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1) return "";
    char buf[4096];
    const ssize_t got = recv(fd_, buf, sizeof buf, 0);
    return got > 0 ? std::string(buf, static_cast<size_t>(got)) : "";
  }
  // Every message of the next `ms` milliseconds, each followed by "|".
  std::string during(int ms) const {
    std::string all;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      const std::string m = next(static_cast<int>(std::max<long>(1, left.count())));
      if (!m.empty()) all += m + "|";
    }
    return all;
  }
  // Waits up to `timeout_ms` for a message that holds `text`.
  bool wait_for(const std::string& text, int timeout_ms) const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < until) {
      if (next(100).find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::string dir_, path_;
  int fd_ = -1;
};

// Starts the server in `s`'s folder as systemd starts a notify service
// (without -d); its standard error (the journal) goes to `s`'s
// stderr_path(). Returns the supervisor, our child.
pid_t start_notify(const ServerProcess& s, const NotifySocket& n) {
  prctl(PR_SET_CHILD_SUBREAPER, 1);  // orphaned workers come to us
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(s.dir().c_str()) != 0) _exit(127);
    const int null = open("/dev/null", O_RDWR);
    const int err = open(s.stderr_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(null, 1);
    dup2(err, 2);
    setenv("NOTIFY_SOCKET", n.path().c_str(), 1);
    execl(ZOVEZERI_BINARY, "zovezeri", "inc/config.inc.php", "dopost.log", nullptr);
    _exit(127);
  }
  return pid;
}

void stop_notify(pid_t supervisor) {
  if (auto worker = child_named(supervisor, "zovezeri")) kill(*worker, SIGKILL);
  kill(supervisor, SIGKILL);
  waitpid(supervisor, nullptr, 0);
  reap_children();
}

// Started by systemd as a notify service: the supervisor stays the process
// systemd started, and the worker says READY=1 once it serves. A worker
// whose port is taken never says so (systemd fails the start), says why in
// its status, and in its log once a minute, not at every restart.
TEST(Supervisor, NotifyServiceReadyOnlyOnceItsPortIsBound) {
  TestDb db("notify");
  ServerProcess first(db.name());
  NotifySocket n1;
  const pid_t supervisor = start_notify(first, n1);
  EXPECT_EQ(n1.next(10000), "READY=1\nSTATUS=serving UDP port " + std::to_string(first.port()));
  EXPECT_TRUE(first.wait_serving(5000));
  EXPECT_EQ(waitpid(supervisor, nullptr, WNOHANG), 0);  // not detached

  ServerProcess second(db.name());
  second.set_port(first.port());
  NotifySocket n2;
  const pid_t taken = start_notify(second, n2);
  const std::string said = n2.during(3500);  // three workers at least, none ready
  EXPECT_EQ(said.find("READY=1"), std::string::npos) << said;
  EXPECT_NE(said.find("STATUS=cannot bind UDP port " + std::to_string(first.port())),
            std::string::npos)
      << said;
  const std::string log = slurp(second.dir() + "/dopost.log");
  const std::string why = "cannot bind UDP port " + std::to_string(first.port());
  const size_t at = log.find(why);
  EXPECT_NE(at, std::string::npos) << log;
  EXPECT_EQ(log.find(why, at + 1), std::string::npos) << log;
  EXPECT_EQ(log.find("Server Start!"), std::string::npos) << log;
  // The journal has the same, with its priority.
  EXPECT_NE(second.stderr_text().find("<3>" + why), std::string::npos) << second.stderr_text();
  // The first server's rows and service are untouched.
  EXPECT_TRUE(first.wait_serving(2000));

  stop_notify(taken);
  stop_notify(supervisor);
}

// A worker whose database refuses it (a wrong password) does not serve: the
// service manager is not told it is ready and hears why in its status, the
// log has no "Server Start!", and the operator's tool says why the server
// does not answer. Once the password is right, the next worker serves.
TEST(Supervisor, WrongDatabasePasswordIsNotReadyAndSaysWhy) {
  TestDb db("badpw");
  ServerProcess server(db.name());
  server.set_setting("$dbpw", "wrong");
  NotifySocket n;
  const pid_t supervisor = start_notify(server, n);
  const std::string said = n.during(3000);
  EXPECT_EQ(said.find("READY=1"), std::string::npos) << said;
  EXPECT_NE(said.find("STATUS=waiting for the database " + TestDb::user() + "@localhost/" +
                      db.name() + ": Access denied"),
            std::string::npos)
      << said;
  EXPECT_FALSE(server.wait_serving(300));
  std::string log = slurp(server.dir() + "/dopost.log");
  EXPECT_EQ(log.find("Server Start!"), std::string::npos) << log;
  EXPECT_NE(log.find("cannot be used: Access denied"), std::string::npos) << log;
  // The journal: the log's entries with their priority, and no traces.
  std::string journal = server.stderr_text();
  EXPECT_NE(journal.find("<3>database " + TestDb::user() + "@localhost/" + db.name() +
                         " cannot be used: Access denied"),
            std::string::npos)
      << journal;
  EXPECT_EQ(journal.find("read:"), std::string::npos) << journal;
  EXPECT_EQ(journal.find("Server Start!"), std::string::npos) << journal;

  // The tool, on this machine: why, at once, and no word of $webhosts.
  const std::string ctl = build_dir() + "/zovezeri_ctl";
  const std::string settings = server.dir() + "/inc/config.inc.php";
  CommandResult r = run_command({ctl, "-c", settings, "ping"});
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find("127.0.0.1:" + std::to_string(server.port()) +
                       " does not serve yet: waiting for the database"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("Access denied"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("$webhosts"), std::string::npos) << r.err;
  r = run_command({ctl, "-c", settings, "-t", "1", "status"});
  EXPECT_NE(r.out.find("does not serve yet: waiting for the database"), std::string::npos)
      << r.out << r.err;
  EXPECT_EQ(r.out.find("$webhosts"), std::string::npos) << r.out;

  // The password put right: the next worker serves, and says so.
  server.set_setting("$dbpw", TestDb::password());
  const pid_t worker = server.worker_pid();
  ASSERT_GT(worker, 0);
  kill(worker, SIGKILL);
  EXPECT_TRUE(n.wait_for("READY=1", 15000));
  EXPECT_TRUE(server.wait_serving(5000));
  log = slurp(server.dir() + "/dopost.log");
  EXPECT_NE(log.find("Server Start!"), std::string::npos) << log;
  EXPECT_NE(server.stderr_text().find("<5>Server Start!"), std::string::npos)
      << server.stderr_text();
  r = run_command({ctl, "-c", settings, "ping"});
  EXPECT_EQ(r.status, 0) << r.err;
  stop_notify(supervisor);
}

// A settings file named on the command line that cannot be read (a typo) or
// is a folder stops the start at once, with exit status 2 and the cause,
// before anything binds or writes: no process stays, no log is written.
TEST(Supervisor, UnreadableSettingsFileStopsTheStart) {
  prctl(PR_SET_CHILD_SUBREAPER, 1);  // a server that detached would come to us
  TestDb db("nosettings");
  ServerProcess server(db.name());
  struct Case {
    std::vector<std::string> args;
    std::string said;
  } cases[] = {
      {{"inc/config.inc.phq"},
       "zovezeri: the settings file inc/config.inc.phq cannot be read: No such file or directory; "
       "nothing started\n"},
      {{"-d", "inc/config.inc.phq", "dopost.log"},
       "zovezeri: the settings file inc/config.inc.phq cannot be read: No such file or directory; "
       "nothing started\n"},
      {{"inc", "dopost.log"}, "zovezeri: the settings file inc is a folder, not a file; nothing started\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {"env", "-C", server.dir(), ZOVEZERI_BINARY};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const CommandResult r = run_command(argv, {}, 5000);
    EXPECT_EQ(r.status, 2) << c.args[0];
    EXPECT_EQ(r.err, c.said);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    reap_children();
    if (const auto started = child_named(getpid(), "zovezeri", server.dir())) {
      ADD_FAILURE() << "a server runs";
      stop_notify(*started);
    }
    EXPECT_NE(access((server.dir() + "/dopost.log").c_str(), F_OK), 0) << "the log was written";
  }
}

}  // namespace
}  // namespace zovezeri::testing
