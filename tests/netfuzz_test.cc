// The real binary (in the sanitizer build: the ASan/UBSan binary) under a
// stream of mutated datagrams of every keyword from udp_fuzz: it never
// crashes, the sanitizers never report, and a REMAIN probe is answered after
// every batch. ZOVEZERI_NETFUZZ_COUNT sets the number of datagrams (20,000
// by default; a long run: 1000000).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "support/script_recorder.h"
#include "support/server_process.h"
#include "support/test_db.h"

namespace zovezeri::testing {
namespace {

TEST(NetFuzz, MutatedDatagramsNeverCrashTheWorker) {
  TestDb db("netfuzz");
  db.exec("insert into mivo (id,name,password,provider,fwd_mail_enable,report_mail) values "
          "(1,'L1','p1',1,1,'ops@example.com'),(2,'L2','p2',1,0,'')");
  db.exec("insert into prov (id,prov,inter,local) values (1,'P1','+86','0')");
  db.exec("insert into receiver (tel,provider,name) values ('13912345678',1,'Ann'),('0612345678',1,'Bob')");
  ScriptRecorder php;  // the scripts the worker starts record and exit
  ServerProcess server(db.name());
  server.start();
  ASSERT_TRUE(server.wait_serving(10000)) << server.stderr_text();
  const pid_t worker = server.worker_pid();

  const char* count = getenv("ZOVEZERI_NETFUZZ_COUNT");
  const std::string cmd = std::string(ZOVEZERI_UDP_FUZZ) + " --quiet --port " +
                          std::to_string(server.port()) + " --count " +
                          (count != nullptr ? count : "20000") + " --batch 1000";
  EXPECT_EQ(system(cmd.c_str()), 0);

  EXPECT_TRUE(server.wait_serving(5000));
  EXPECT_EQ(server.worker_pid(), worker) << "the worker was restarted";
  const std::string err = server.stderr_text();
  for (const char* report : {"child exit", "AddressSanitizer", "runtime error:", "LeakSanitizer"}) {
    EXPECT_EQ(err.find(report), std::string::npos) << report << "\n"
                                                    << err.substr(err.find(report), 4000);
  }
}

}  // namespace
}  // namespace zovezeri::testing
