// The real binary: detaching, the supervisor restarting a killed worker,
// and a worker started before its database that retries until it can serve.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/script_recorder.h"
#include "support/server_process.h"
#include "support/test_db.h"
#include "support/udp_peer.h"

namespace zovezeri::testing {
namespace {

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
}

}  // namespace
}  // namespace zovezeri::testing
