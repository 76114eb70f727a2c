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

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include <chrono>
#include <thread>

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

// Started by systemd as a notify service: the supervisor stays the process
// systemd started, and the worker says READY=1 once its port is bound. A
// worker whose port is taken never says so (systemd fails the start), and
// says why in its log once a minute, not at every restart.
TEST(Supervisor, NotifyServiceReadyOnlyOnceItsPortIsBound) {
  TestDb db("notify");
  prctl(PR_SET_CHILD_SUBREAPER, 1);  // orphaned workers come to us
  char tmpl[] = "/tmp/zovezeri-notify-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  struct Notified {
    std::string path;
    int fd;
  };
  auto listen_at = [&](const std::string& name) {
    Notified n{std::string(tmpl) + "/" + name, socket(AF_UNIX, SOCK_DGRAM, 0)};
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", n.path.c_str());
    EXPECT_EQ(bind(n.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return n;
  };
  auto start_notify = [](const ServerProcess& s, const Notified& n) {
    const pid_t pid = fork();
    if (pid == 0) {
      if (chdir(s.dir().c_str()) != 0) _exit(127);
      const int null = open("/dev/null", O_RDWR);
      dup2(null, 1);
      dup2(null, 2);
      setenv("NOTIFY_SOCKET", n.path.c_str(), 1);
      execl(ZOVEZERI_BINARY, "zovezeri", "inc/config.inc.php", "dopost.log", nullptr);
      _exit(127);
    }
    return pid;
  };
  auto notified = [](const Notified& n, int timeout_ms) -> std::string {
    pollfd p{n.fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1) return "";
    char buf[256];
    const ssize_t got = recv(n.fd, buf, sizeof buf, 0);
    return got > 0 ? std::string(buf, static_cast<size_t>(got)) : "";
  };

  ServerProcess first(db.name());
  const Notified n1 = listen_at("n1");
  const pid_t supervisor = start_notify(first, n1);
  EXPECT_EQ(notified(n1, 10000), "READY=1");
  EXPECT_TRUE(first.wait_serving(5000));
  EXPECT_EQ(waitpid(supervisor, nullptr, WNOHANG), 0);  // not detached

  ServerProcess second(db.name());
  second.set_port(first.port());
  const Notified n2 = listen_at("n2");
  const pid_t taken = start_notify(second, n2);
  EXPECT_EQ(notified(n2, 3500), "");  // three workers at least, none ready
  const std::string log = slurp(second.dir() + "/dopost.log");
  const std::string why = "cannot bind UDP port " + std::to_string(first.port());
  const size_t at = log.find(why);
  EXPECT_NE(at, std::string::npos) << log;
  EXPECT_EQ(log.find(why, at + 1), std::string::npos) << log;
  EXPECT_EQ(log.find("Server Start!"), std::string::npos) << log;
  // The first server's rows and service are untouched.
  EXPECT_TRUE(first.wait_serving(2000));

  for (const pid_t sup : {taken, supervisor}) {
    if (auto worker = child_named(sup, "zovezeri")) kill(*worker, SIGKILL);
    kill(sup, SIGKILL);
    waitpid(sup, nullptr, 0);
  }
  reap_children();
  close(n1.fd);
  close(n2.fd);
  const std::string rm = std::string("rm -rf '") + tmpl + "'";
  EXPECT_EQ(system(rm.c_str()), 0);
}

}  // namespace
}  // namespace zovezeri::testing
