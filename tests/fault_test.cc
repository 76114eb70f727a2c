// The real binary under faults, driven by the fleet simulator: no SMS that a
// line saw acknowledged is ever missing from `receive`, whether the worker is
// killed or the database goes away.
//
// Each test runs the server as an operator starts it and `fleet_sim` as a
// subprocess that writes every acknowledged SMS's tag to a file (or, where
// the test must control every datagram, gateway lines of its own); the test
// that stops the database runs a MariaDB of its own.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/fleet_process.h"
#include "support/gateway_line.h"
#include "support/server_process.h"
#include "support/test_db.h"
#include "support/udp_peer.h"

namespace zovezeri::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Steady = std::chrono::steady_clock;

int shell(const std::string& cmd) { return system(cmd.c_str()); }

// A MariaDB of this test alone, which it may stop and start; MYSQL_UNIX_PORT
// points at it for the test process and the server alike.
class OwnMariaDb {
 public:
  OwnMariaDb() {
    char tmpl[] = "/tmp/zovezeri-fault-db-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = tmpl;
    const char* old = getenv("MYSQL_UNIX_PORT");
    old_ = old != nullptr ? old : "";
    if (!start()) throw std::runtime_error("the test's own MariaDB did not start");
    setenv("MYSQL_UNIX_PORT", (dir_ + "/mysqld.sock").c_str(), 1);
  }
  ~OwnMariaDb() {
    stop();
    setenv("MYSQL_UNIX_PORT", old_.c_str(), 1);
    shell("rm -rf '" + dir_ + "'");
  }
  bool start() {
    return shell(std::string(ZOVEZERI_SOURCE_DIR) + "/scripts/mariadb-local start '" + dir_ +
                 "' >/dev/null") == 0;
  }
  // Stops the server and waits until it is gone. Started after this process
  // became a subreaper, it may be our child: reap it, or it would linger as
  // a zombie that still answers kill(pid, 0).
  void stop() {
    std::ifstream in(dir_ + "/mysqld.pid");
    pid_t pid = 0;
    if (!(in >> pid) || pid <= 0) return;
    kill(pid, SIGTERM);
    const auto deadline = Steady::now() + seconds(60);
    while (Steady::now() < deadline) {
      if (waitpid(pid, nullptr, WNOHANG) == pid || kill(pid, 0) != 0) break;
      std::this_thread::sleep_for(milliseconds(50));
    }
    unlink((dir_ + "/mysqld.pid").c_str());
  }
  std::string socket() const { return dir_ + "/mysqld.sock"; }

 private:
  std::string dir_;
  std::string old_;
};


TEST(FaultTest, WorkerKilledThreeTimesLosesNoAcknowledgedSms) {
  TestDb db("fault_kill");
  ServerProcess server(db.name());
  server.start();
  ASSERT_TRUE(server.wait_serving(10000)) << server.stderr_text();

  FleetProcess fleet(server, {"--lines", "20", "--create", "--count", "2000", "--rate", "250",
                       "--resend", "1"});
  for (int kill_no = 0; kill_no < 3; ++kill_no) {
    std::this_thread::sleep_for(milliseconds(1500));
    const pid_t worker = server.worker_pid();
    ASSERT_GT(worker, 0);
    ASSERT_EQ(kill(worker, SIGKILL), 0);
    ASSERT_TRUE(server.wait_serving(10000));
  }
  ASSERT_TRUE(fleet.wait(seconds(120))) << fleet.summary();

  const std::vector<std::string> acked = fleet.acked();
  EXPECT_EQ(acked.size(), 2000u) << fleet.summary();
  const TestDb::StoredCheck stored = db.check_stored(acked);
  EXPECT_EQ(stored.missing, std::vector<std::string>{}) << "acknowledged but not stored";
  // The repeat numbers are kept with the rows: a worker killed between
  // storing an SMS and acknowledging it does not store the resend again.
  EXPECT_EQ(stored.duplicates, 0);
  EXPECT_EQ(db.count("receive"), static_cast<long>(acked.size()));
}

// A burst of SMS and USSN texts from 20 lines, each resent until answered
// (one at a time per line, as a gateway does), through six worker kills:
// every report of both kinds is stored once. (A USSN stored in the same
// second as five SMS of its line, and unanswered when its worker died, was
// stored again by the next worker: the two kinds' rows were put in one
// order by their ids, which belong to two tables.)
TEST(FaultTest, WorkerKilledSixTimesStoresEverySmsAndUssnOnce) {
  TestDb db("fault_ussn");
  ServerProcess server(db.name());
  server.start();
  ASSERT_TRUE(server.wait_serving(10000)) << server.stderr_text();

  FleetProcess fleet(server, {"--lines", "20", "--create", "--count", "1200", "--rate", "1200",
                              "--ussn", "25", "--resend", "1"});
  std::mt19937 rng(std::random_device{}());
  for (int kill_no = 0; kill_no < 6; ++kill_no) {
    std::this_thread::sleep_for(milliseconds(300 + rng() % 700));
    const pid_t worker = server.worker_pid();
    ASSERT_GT(worker, 0);
    ASSERT_EQ(kill(worker, SIGKILL), 0);
    ASSERT_TRUE(server.wait_serving(10000));
  }
  ASSERT_TRUE(fleet.wait(seconds(300))) << fleet.summary();

  std::vector<std::string> sms, ussn;
  for (const std::string& tag : fleet.acked()) (tag.find("-u") != std::string::npos ? ussn : sms).push_back(tag);
  EXPECT_EQ(sms.size() + ussn.size(), 1200u) << fleet.summary();
  EXPECT_GT(ussn.size(), 150u) << fleet.summary();
  const TestDb::StoredCheck stored = db.check_stored(sms);
  EXPECT_EQ(stored.missing, std::vector<std::string>{}) << "acknowledged but not stored";
  EXPECT_EQ(stored.duplicates, 0);
  EXPECT_EQ(db.count("receive"), static_cast<long>(sms.size()));
  std::map<std::string, int> texts;
  for (const Row& r : db.rows("select substring_index(USSD_RETURN,' ',1) from USSD where "
                              "report_line is not null"))
    ++texts[r[0].value_or("")];
  int missing = 0, twice = 0;
  for (const std::string& tag : ussn) {
    missing += texts[tag] == 0;
    twice += texts[tag] > 1 ? texts[tag] - 1 : 0;
  }
  EXPECT_EQ(missing, 0) << "USSN acknowledged but not stored";
  EXPECT_EQ(twice, 0) << "USSN stored twice";
  EXPECT_EQ(db.count("USSD", "report_line is not null"), static_cast<long>(ussn.size()));
}

// The worker held right after committing a report and before answering it,
// then killed there: the line's resend is answered by the next worker and
// not stored again, for a received SMS and a USSN text alike.
TEST(FaultTest, WorkerKilledBetweenStoringAndAnsweringStoresNoDuplicate) {
  TestDb db("fault_hold");
  db.exec("insert into mivo (id,name,password) values (1,'L1','p1'),(2,'L2','p2')");
  // One line each: the two kinds share a line's repeat numbers.
  struct Case {
    const char* keepalive;
    const char* report;
    const char* reply;
    const char* table;
    const char* where;
    const char* trace;  // the repeat, named in the traces
  };
  const Case cases[] = {
      {"req:1;id:L1;pass:p1;num:5;signal:9;gsm_status:LOGIN;",
       "RECEIVE:77;id:L1;password:p1;srcnum:+15550100;msg:held", "RECEIVE 77 OK", "receive",
       "msg='held'", "repeat RECEIVE 77 of line L1"},
      {"req:1;id:L2;pass:p2;num:6;signal:9;gsm_status:LOGIN;",
       "USSN:77;id:L2;password:p2;msg:held ussn", "USSN 77 OK", "USSD", "USSD_RETURN='held ussn'",
       "repeat USSN 77 of line L2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.report);
    ServerProcess server(db.name(), {{"ZOVEZERI_STOP_AFTER_STORE", "77"}});
    server.start();
    ASSERT_TRUE(server.wait_serving(10000)) << server.stderr_text();
    UdpPeer line;
    line.send(server.port(), c.keepalive);
    ASSERT_TRUE(line.recv(2000));
    line.send(server.port(), c.report);
    EXPECT_FALSE(line.recv(500));  // stored, not answered: the worker stopped itself
    ASSERT_EQ(db.count(c.table, c.where), 1);
    const pid_t held = server.worker_pid();
    ASSERT_GT(held, 0);
    ASSERT_EQ(kill(held, SIGKILL), 0);
    ASSERT_TRUE(server.wait_serving(10000)) << server.stderr_text();
    ASSERT_NE(server.worker_pid(), held);
    // The gateway resends what was never answered.
    std::optional<std::string> reply;
    for (int i = 0; i < 10 && !reply; ++i) {
      line.send(server.port(), c.report);
      reply = line.recv(500);
    }
    EXPECT_EQ(reply.value_or("-"), c.reply);
    EXPECT_EQ(db.count(c.table, c.where), 1);
    EXPECT_NE(server.stderr_text().find(c.trace), std::string::npos) << server.stderr_text();
    server.stop();
  }
}

// A send job over ten simulated lines: a prepared job (type 100, started by
// "CRON2") or a scheduled one (type 3, started by "CRON"); `n` numbers.
void send_job(TestDb& db, int type, int n) {
  db.exec("insert into prov (id,prov,inter,local) values (1,'P1','+33','0')");
  std::string tel;
  for (int i = 0; i < n; ++i) tel += (i ? "," : "") + std::string("06") + std::to_string(40000000 + i);
  if (type == 100) {
    db.exec("insert into message (id,type,msg,prov,mivoid,`over`,time) values "
            "(1,100,'prepared',1,0,0,now())");
    std::string sends = "insert into sends (messageid,telnum) values ";
    for (int i = 0; i < n; ++i) {
      sends += std::string(i ? "," : "") + "(1,'06" + std::to_string(40000000 + i) + "')";
    }
    db.exec(sends);
  } else {
    db.exec("insert into message (id,type,msg,prov,tel,crontime) values (1,3,'scheduled','P1','" +
            tel + "',unix_timestamp())");
  }
}

// Ten simulated lines of provider 1 that answer the send dialogues.
const std::vector<std::string> kTenJobLines = {"--lines", "10",   "--create",   "--provider",
                                               "1",       "--rate", "0",        "--keepalive",
                                               "2",       "--duration", "600",  "--quiet"};

// Once the lines are logged in, `command` starts the job; returns once its
// first destination is sent.
void start_send_job(const ServerProcess& server, TestDb& db, const char* command) {
  ASSERT_TRUE(
      db.wait_zero("select 10-count(*) from mivo where alive=1 and gsm_status='LOGIN'", 20));
  UdpPeer web;
  web.send(server.port(), command);
  ASSERT_EQ(web.recv(5000).value_or("-"), "OK");
  ASSERT_TRUE(db.wait_zero("select count(*)=0 from sends where `over`=1", 20));
}

// The summed count of a log line "<N> destinations were in flight ...".
long in_flight_logged(const std::string& log) {
  long n = 0;
  const std::string mark = " destinations were in flight";
  for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) {
    size_t b = at;
    while (b > 0 && isdigit(static_cast<unsigned char>(log[b - 1]))) --b;
    n += atol(log.c_str() + b);
  }
  return n;
}

// The worker is stopped for 10 s in the middle of a send job while the
// gateways' answers queue up; once it goes on, it reads them before any
// line times out: no SMS is sent twice and every destination ends.
TEST(FaultTest, WorkerFrozenForTenSecondsSendsNoSmsTwice) {
  for (int type : {100, 3}) {
    SCOPED_TRACE("type " + std::to_string(type));
    TestDb db("fault_frozen" + std::to_string(type));
    const int n = 600;
    send_job(db, type, n);
    ServerProcess server(db.name());
    server.start();
    ASSERT_TRUE(server.wait_serving(10000)) << server.stderr_text();
    FleetProcess fleet(server, kTenJobLines);
    start_send_job(server, db, type == 100 ? "CRON2" : "CRON");
    const std::string open = "select count(*) from sends where `over`=0 and error_no is null";
    const pid_t worker = server.worker_pid();
    ASSERT_EQ(kill(worker, SIGSTOP), 0);
    const long open_at_stop = std::stol(db.scalar(open));
    std::this_thread::sleep_for(seconds(10));
    ASSERT_EQ(kill(worker, SIGCONT), 0);
    EXPECT_GT(open_at_stop, 0) << "the job ended before the worker was stopped";
    EXPECT_TRUE(db.wait_zero(open, 120)) << db.scalar(open) << " destinations still open";
    EXPECT_TRUE(db.wait_zero("select count(*) from message where `over`<>2", 60));
    EXPECT_EQ(db.count("sends", "`over`=1"), n);
    fleet.stop();
    EXPECT_EQ(fleet.figure(" OK "), n) << "SMS sent twice: " << fleet.summary();
    EXPECT_EQ(server.worker_pid(), worker) << "the worker was restarted";
    server.stop();
  }
}

// Stopped as a service manager stops it (SIGTERM) in the middle of a
// prepared job and of a scheduled job: the worker starts nothing new, ends
// once every SMS in flight has its result, and the next start finishes the
// jobs without sending any SMS twice.
TEST(FaultTest, StoppedInTheMiddleOfAJobSendsNoSmsTwiceAfterTheRestart) {
  for (int type : {100, 3}) {
    SCOPED_TRACE("type " + std::to_string(type));
    TestDb db("fault_term" + std::to_string(type));
    const int n = 600;
    send_job(db, type, n);
    ServerProcess server(db.name());
    server.start();
    ASSERT_TRUE(server.wait_serving(10000)) << server.stderr_text();
    FleetProcess fleet(server, kTenJobLines);
    start_send_job(server, db, type == 100 ? "CRON2" : "CRON");
    ASSERT_TRUE(server.terminate(20000)) << "it did not stop by itself";
    const std::string log = server.stderr_text();
    EXPECT_NE(log.find("stopped: every SMS in flight has its result"), std::string::npos)
        << log.substr(log.size() > 3000 ? log.size() - 3000 : 0);

    const std::string open = "select count(*) from sends where `over`=0 and error_no is null";
    const long open_at_stop = std::stol(db.scalar(open)) + n - db.count("sends");
    EXPECT_GT(open_at_stop, 0) << "the job ended before the stop";
    EXPECT_EQ(db.count("sends", "`over`=0 and error_no is null and sending_line<>0"), 0)
        << "left in flight";
    server.start();
    ASSERT_TRUE(server.wait_serving(10000)) << server.stderr_text();
    if (type == 100) {
      UdpPeer web;
      web.send(server.port(), "CRON2");
    }
    EXPECT_TRUE(db.wait_zero(open, 120)) << db.scalar(open) << " destinations still open";
    EXPECT_TRUE(db.wait_zero("select count(*) from message where `over`<>2", 60));
    EXPECT_EQ(db.count("sends", "`over`=1"), n);
    fleet.stop();
    std::map<long, int> times;
    for (long id : fleet.sent()) ++times[id];
    long twice = 0;
    for (const auto& [id, k] : times) twice += k - 1;
    EXPECT_EQ(twice, 0) << fleet.summary();
    EXPECT_EQ(static_cast<long>(times.size()), n);
    std::cerr << "stopped mid-job (type " << type << "): " << open_at_stop
              << " destinations open at the stop, " << twice << " SMS sent twice\n";
    server.stop();
  }
}

// The worker is killed in the middle of a scheduled job: the next worker
// resumes it instead of closing it. Every number is sent; what went twice is
// at most what the log names as in flight at the kill.
TEST(FaultTest, WorkerKilledInTheMiddleOfAScheduledJobResumesIt) {
  TestDb db("fault_resume");
  const int n = 500;
  send_job(db, 3, n);
  ServerProcess server(db.name());
  server.start();
  ASSERT_TRUE(server.wait_serving(10000)) << server.stderr_text();
  FleetProcess fleet(server, kTenJobLines);
  start_send_job(server, db, "CRON");
  const pid_t worker = server.worker_pid();
  ASSERT_EQ(kill(worker, SIGKILL), 0);
  ASSERT_TRUE(server.wait_serving(10000)) << server.stderr_text();
  const std::string open = "select count(*) from sends where `over`=0 and error_no is null";
  EXPECT_GT(std::stol(db.scalar(open)) + n - db.count("sends"), 0)
      << "the job ended before the worker was killed";
  EXPECT_TRUE(db.wait_zero(open, 120)) << db.scalar(open) << " destinations still open";
  EXPECT_TRUE(db.wait_zero("select count(*) from message where `over`<>2", 60));
  EXPECT_EQ(db.count("sends"), n);
  EXPECT_EQ(db.count("sends", "`over`=1"), n);
  fleet.stop();
  const long twice = fleet.figure(" OK ") - n;
  const long counted = in_flight_logged(server.stderr_text());
  EXPECT_LE(twice, counted) << fleet.summary();
  std::cerr << "worker killed mid-job: " << counted << " in flight counted, " << twice
            << " sent twice\n";
  server.stop();
}

TEST(FaultTest, DatabaseStoppedForTenSecondsLosesNoAcknowledgedSms) {
  OwnMariaDb mariadb;
  TestDb db("fault_db");
  db.exec("insert into mivo (id,name,password) values (900,'probe','pp')");
  ServerProcess server(db.name(), {{"MYSQL_UNIX_PORT", mariadb.socket()}});
  server.start();
  ASSERT_TRUE(server.wait_serving(10000)) << server.stderr_text();

  FleetProcess fleet(server, {"--lines", "20", "--create", "--count", "2000", "--rate", "100",
                       "--resend", "1"});
  std::this_thread::sleep_for(seconds(3));
  mariadb.stop();

  // While the database is away nothing is acknowledged: a probe SMS gets no
  // answer, but the server still answers what needs no database.
  UdpPeer probe;
  int seq = 1;
  probe.send(server.port(), "RECEIVE:" + std::to_string(seq) + ";id:probe;password:pp;srcnum:1;msg:probe");
  EXPECT_EQ(probe.recv(1500), std::nullopt);
  probe.send(server.port(), "REMAIN:5;id:probe");
  EXPECT_EQ(probe.recv(1500).value_or("-"), "REMAIN 5 OK");
  std::this_thread::sleep_for(seconds(7));

  ASSERT_TRUE(mariadb.start());
  const auto back = Steady::now();
  bool served = false;
  while (!served && Steady::now() - back < seconds(10)) {
    ++seq;
    probe.send(server.port(), "RECEIVE:" + std::to_string(seq) + ";id:probe;password:pp;srcnum:1;msg:probe " + std::to_string(seq));
    if (auto r = probe.recv(500)) served = *r == "RECEIVE " + std::to_string(seq) + " OK";
  }
  EXPECT_TRUE(served) << "no SMS stored within 10 s of the database's return";
  EXPECT_EQ(server.stderr_text().find("child exit"), std::string::npos);  // no restart needed

  ASSERT_TRUE(fleet.wait(seconds(120))) << fleet.summary();
  const std::vector<std::string> acked = fleet.acked();
  EXPECT_EQ(acked.size(), 2000u) << fleet.summary();
  std::map<std::string, int> stored = db.stored_tags();
  for (const std::string& tag : acked) {
    EXPECT_EQ(stored[tag], 1) << tag;
  }
}

// Sends a web command from loopback and waits for its "OK".
void web_command(int port, const std::string& cmd) {
  UdpPeer web;
  web.send(port, cmd);
  EXPECT_EQ(web.recv(5000).value_or("-"), "OK") << cmd;
}


TEST(FaultTest, PreparedJobUnderErrorsSilenceAndAWorkerKillFinishesEveryDestination) {
  TestDb db("fault_job");
  db.exec("insert into prov (id,prov,inter,local) values (1,'P1','+33','0')");
  db.exec("insert into message (type,msg,prov,mivoid,`over`,time) values "
          "(100,'Rendez-vous \\'a 10h; merci \xF0\x9F\x98\x80',1,0,0,now())");
  std::string sends = "insert into sends (messageid,telnum) values ";
  for (int i = 0; i < 1000; ++i) sends += std::string(i ? "," : "") + "(1,'06" + std::to_string(10000000 + i) + "')";
  db.exec(sends);
  ServerProcess server(db.name());
  server.start();
  ASSERT_TRUE(server.wait_serving(10000)) << server.stderr_text();

  FleetProcess fleet(server, {"--lines", "10", "--create", "--rate", "0", "--keepalive", "2",
                       "--error", "10", "--silent", "10", "--duration", "600"});
  std::this_thread::sleep_for(seconds(1));  // the lines log in
  web_command(server.port(), "CRON2");
  // Half way, the worker dies; the new one reloads the job on "CRON2".
  const auto deadline = Steady::now() + seconds(120);
  while (Steady::now() < deadline &&
         std::stoi(db.scalar("select count(*) from sends where `over`=1 or error_no is not null")) < 500) {
    std::this_thread::sleep_for(milliseconds(100));
  }
  ASSERT_EQ(kill(server.worker_pid(), SIGKILL), 0);
  ASSERT_TRUE(server.wait_serving(10000));
  std::this_thread::sleep_for(seconds(3));  // keepalives log the lines in again
  web_command(server.port(), "CRON2");

  const std::string open = "select count(*) from sends where `over`=0 and error_no is null";
  EXPECT_TRUE(db.wait_zero(open, 400)) << db.scalar(open) << " destinations still open\n"
                                                 << fleet.summary();
  EXPECT_EQ(db.scalar("select count(*) from sends where `over`=0 and error_no is null and "
                      "sending_line<>0"),
            "0");
  EXPECT_EQ(db.scalar("select count(*) from sends where error_no is not null and error_no<>21"), "0");
  EXPECT_EQ(db.scalar("select count(*) from sends where `over`=1 and (mivoid=0 or sms_no=0)"), "0");
  EXPECT_TRUE(db.wait_zero("select count(*) from message where `over`<>2", 30));
}

// Gateway lines played by the test itself, so that nothing but what the test
// sends reaches the server: each logs in with a keepalive when told to, and
// otherwise only answers the send engine's dialogue (SEND after MSG, OK with
// an SMS number after SEND).
class DialogueLines {
 public:
  DialogueLines(int port, int n) {
    for (int i = 1; i <= n; ++i) {
      lines_.push_back(std::make_unique<GatewayLine>(port, "q" + std::to_string(i),
                                                     "pq" + std::to_string(i)));
    }
  }
  void keepalive() {
    for (auto& l : lines_) l->send_keepalive();
  }
  // Answers every dialogue datagram that comes within `ms`.
  void answer(int ms) {
    std::vector<pollfd> fds;
    for (auto& l : lines_) fds.push_back({l->peer().fd(), POLLIN, 0});
    if (poll(fds.data(), fds.size(), ms) <= 0) return;
    for (auto& l : lines_) {
      for (const std::string& d : l->collect(0)) {
        std::istringstream in(d);
        std::string kw, send_id, sends_id;
        in >> kw >> send_id >> sends_id;
        if (kw == "MSG") l->send("SEND " + send_id);
        if (kw == "SEND") l->send("OK " + send_id + " " + sends_id + " " + std::to_string(++sms_no_));
      }
    }
  }
  // Drops what came, unanswered.
  void drain() {
    for (auto& l : lines_) l->peer().drain();
  }

 private:
  std::vector<std::unique_ptr<GatewayLine>> lines_;
  int sms_no_ = 0;
};

TEST(FaultTest, PreparedJobResumesAfterAWorkerKillWithoutACommand) {
  TestDb db("fault_resume");
  db.exec("insert into mivo (id,name,password,provider) values "
          "(1,'q1','pq1',1),(2,'q2','pq2',1),(3,'q3','pq3',1),(4,'q4','pq4',1),(5,'q5','pq5',1)");
  db.exec("insert into message (type,msg,prov,mivoid,`over`,time) values (100,'resume',1,0,0,now())");
  std::string sends = "insert into sends (messageid,telnum) values ";
  for (int i = 0; i < 300; ++i) sends += std::string(i ? "," : "") + "(1,'07" + std::to_string(10000000 + i) + "')";
  db.exec(sends);
  ServerProcess server(db.name());
  server.start();
  ASSERT_TRUE(server.wait_serving(10000)) << server.stderr_text();

  DialogueLines lines(server.port(), 5);
  lines.keepalive();
  ASSERT_TRUE(db.wait_zero("select count(*) from mivo where alive=0", 10));
  web_command(server.port(), "CRON2");
  const std::string sent = "select count(*) from sends where `over`=1";
  const auto deadline = Steady::now() + seconds(30);
  while (Steady::now() < deadline && std::stoi(db.scalar(sent)) < 50) lines.answer(50);
  ASSERT_LT(std::stoi(db.scalar(sent)), 300) << "the job ended before the kill";

  // The worker dies mid-job. Its successor hears the probe of wait_serving
  // first, then one keepalive per line, then nothing but the lines' answers:
  // no datagram comes to load the engine, and no one sends "CRON2".
  ASSERT_EQ(kill(server.worker_pid(), SIGKILL), 0);
  ASSERT_TRUE(server.wait_serving(10000));
  lines.drain();
  lines.keepalive();
  const std::string open = "select count(*) from sends where `over`=0 and error_no is null";
  const auto limit = Steady::now() + seconds(90);
  while (Steady::now() < limit && db.scalar(open) != "0") {
    for (int i = 0; i < 10; ++i) lines.answer(50);
  }
  EXPECT_EQ(db.scalar(open), "0") << "the open job did not resume";
  EXPECT_EQ(db.scalar("select count(*) from sends where sending_line<>0 and `over`=0"), "0");
  EXPECT_TRUE(db.wait_zero("select count(*) from message where `over`<>2", 10));
}

TEST(FaultTest, LegacyJobWithASilentLineEndsAndSendsEachNumberOnce) {
  TestDb db("fault_legacy");
  db.exec("insert into prov (id,prov,inter,local) values (1,'P1','+33','0')");
  std::string tel;
  for (int i = 0; i < 500; ++i) tel += std::string(i ? "," : "") + "06" + std::to_string(20000000 + i);
  db.exec("insert into message (type,prov,tel,msg,crontime,stoptime,`over`) values (3,'P1','" + tel +
          "','legacy job; it''s here',unix_timestamp()-1,0,0)");
  ServerProcess server(db.name());
  server.start();
  ASSERT_TRUE(server.wait_serving(10000)) << server.stderr_text();

  FleetProcess fleet(server, {"--lines", "4", "--create", "--rate", "0", "--keepalive", "2",
                       "--silent-lines", "1", "--duration", "600"});
  std::this_thread::sleep_for(seconds(1));
  web_command(server.port(), "CRON");
  EXPECT_TRUE(db.wait_zero("select count(*) from message where `over`<>2", 180))
      << fleet.summary();
  // Each number has one row; it is sent once, or left open.
  EXPECT_EQ(db.scalar("select count(*) from sends"), "500");
  EXPECT_EQ(db.scalar("select count(distinct telnum) from sends"), "500");
  EXPECT_EQ(db.scalar("select count(*) from sends where `over`=1 and mivoid=(select id from mivo "
                      "where name='sim004')"),
            "0");  // the silent line sent nothing
  EXPECT_EQ(db.scalar("select count(*) from sends where `over`=1"), "500") << fleet.summary();
}

}  // namespace
}  // namespace zovezeri::testing
