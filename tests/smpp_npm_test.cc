// The `smpp` package from npm as a client of zovezeri-api, with the real
// server and fleet_sim's lines behind it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>

#include "support/api_process.h"
#include "support/command.h"
#include "support/fleet_process.h"
#include "support/server_process.h"
#include "support/smpp_fleet.h"
#include "support/test_db.h"
#include "support/udp_peer.h"

namespace zovezeri::testing {
namespace {

// The `smpp` package from npm as a second client: a bind, many submit_sm
// with a window of 10, every submit_sm_resp and every receipt back; texts
// in the four codings and a three-part text arrive on the lines byte for
// byte. ZOVEZERI_NPM_SMPP_COUNT sets how many (default 10,000). Skipped
// only when npm cannot reach its registry.
TEST(SmppNpm, TenThousandSubmitsWithAWindowOfTenAndEveryReceipt) {
  // The directory is fixed rather than temporary, so a `node_modules` left by an earlier run is
  // reused and `npm install` runs only when the `smpp` package is absent.
  const std::string dir = "/tmp/zovezeri-npm-smpp";
  mkdir(dir.c_str(), 0755);
  if (access((dir + "/node_modules/smpp").c_str(), F_OK) != 0) {
    const CommandResult r = run_command({"npm", "install", "--prefix", dir, "--no-audit",
                                         "--no-fund", "--loglevel=error", "smpp@0.5.1"},
                                        {}, 180000);
    // A failed install is skipped only when `npm --version` works but `npm ping` fails; any other
    // failure, including `npm` not being found, fails the test.
    if (r.status != 0) {
      if (run_command({"npm", "ping", "--loglevel=error"}, {}, 60000).status != 0 &&
          run_command({"npm", "--version"}).status == 0)
        GTEST_SKIP() << "npm cannot reach its registry: " << r.err.substr(0, 300);
      FAIL() << "npm could not install smpp: " << r.err;
    }
  }
  const char* env = getenv("ZOVEZERI_NPM_SMPP_COUNT");
  // A value `atoi` cannot read gives 0, which leaves only the seven fixed submits made in the bind
  // callback.
  const int count = env != nullptr ? atoi(env) : 10000;
  // The script takes the directory, port, system_id, password, count and timeout in seconds from
  // `argv[2..7]`. Whether it ends with "done", an error or a timeout, it prints one JSON line and
  // exits 0, so the result is judged from `why`. `check()` waits for `count + 7` answers (count
  // bulk texts plus the four codings and three parts) and a receipt for every accepted id.
  std::ofstream(dir + "/client.js") << R"(
const smpp = require(process.argv[2] + "/node_modules/smpp");
const [port, systemId, password] = process.argv.slice(3, 6);
const count = Number(process.argv[6]), windowSize = 10;
const session = smpp.connect({ url: "smpp://127.0.0.1:" + port });
const ids = new Set(), receipts = new Set(), special = {};
let sent = 0, inFlight = 0, answered = 0, errors = 0, done = false;
const started = Date.now();
let answeredAfter = 0;
function finish(why) {
  if (done) return;
  done = true;
  console.log(JSON.stringify({ why, answered, errors, ids: ids.size, receipts: receipts.size,
                               answered_ms: answeredAfter, done_ms: Date.now() - started,
                               missing: [...ids].filter((i) => !receipts.has(i)).slice(0, 5),
                               special }));
  process.exit(0);
}
function check() {
  if (answered === count + 7 && [...ids].every((i) => receipts.has(i))) finish("done");
}
session.on("deliver_sm", (pdu) => {
  session.send(pdu.response());
  if (pdu.esm_class & 4) receipts.add(String(pdu.receipted_message_id).replace(/\0+$/, ""));
  check();
});
session.on("error", (e) => finish("error " + e.message));
function submit(params, name) {
  inFlight++;
  session.submit_sm(Object.assign({ destination_addr: "+15550100", registered_delivery: 1 },
                                  params), (pdu) => {
    inFlight--;
    answered++;
    if (answered === count + 7) answeredAfter = Date.now() - started;
    if (pdu.command_status === 0) {
      ids.add(pdu.message_id);
      if (name) special[name] = pdu.message_id;
    } else {
      errors++;
    }
    pump();
    check();
  });
}
function pump() {
  while (inFlight < windowSize && sent < count) {
    sent++;
    submit({ short_message: Buffer.from("bulk " + sent) });
  }
}
session.bind_transceiver({ system_id: systemId, password }, (pdu) => {
  if (pdu.command_status !== 0) finish("bind " + pdu.command_status);
  submit({ data_coding: 0, short_message: Buffer.from([0x00, 0x1b, 0x65, 0x20, 0x6f, 0x6b]) }, "gsm");
  submit({ data_coding: 1, short_message: Buffer.from("plain ascii") }, "ascii");
  submit({ data_coding: 3, short_message: Buffer.from([0x47, 0x72, 0xfc, 0xdf, 0x65]) }, "latin1");
  submit({ data_coding: 8, short_message: Buffer.from("00e9d83dde00", "hex") }, "ucs2");
  const parts = ["a".repeat(150), "b".repeat(150), "the end"];
  parts.forEach((p, i) => submit({ esm_class: 0x40,
    short_message: Buffer.concat([Buffer.from([5, 0, 3, 77, 3, i + 1]), Buffer.from(p)]) },
    "part" + (i + 1)));
  pump();
});
setTimeout(() => finish("timeout"), Number(process.argv[7]) * 1000);
)";
  SmppFleet f("smpp_npm");
  // "npm" here is also the system_id the client binds with below.
  ASSERT_NO_FATAL_FAILURE(f.start(8, 900, "npm", "smpp"));
  // The script's own timeout grows with the count: 10,000 gives 60 + 500 = 560 s. The process
  // limit is 30 s longer, so the script times out first and still prints its JSON.
  const int seconds = 60 + count / 20;
  const CommandResult r =
      run_command({"node", dir + "/client.js", dir, std::to_string(f.smpp_port), "npm", f.password,
                   std::to_string(count), std::to_string(seconds)},
                  {}, (seconds + 30) * 1000);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // `parse` throws if the script printed anything other than one JSON document, for example a
  // stack trace.
  const auto j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["why"], "done") << r.out << f.fleet->summary();
  printf("npm smpp: %d submit_sm answered in %d ms, every receipt in %d ms\n", count + 7,
         j["answered_ms"].get<int>(), j["done_ms"].get<int>());
  EXPECT_EQ(j["answered"], count + 7) << r.out;
  EXPECT_EQ(j["errors"], 0) << r.out;
  EXPECT_EQ(j["ids"], count + 7) << r.out;
  EXPECT_EQ(j["receipts"], count + 7) << r.out;
  // `text_of` looks up the sends row whose id the script kept under that name and returns its
  // message as hex. Comparing hex against MariaDB's hex of the expected UTF-8 text compares bytes,
  // not collation-equal strings.
  const auto text_of = [&](const std::string& name) {
    return f.db.scalar(
        "select hex(m.msg) from message m join sends s on s.messageid=m.id where "
        "s.id='" +
        j["special"][name].get<std::string>() + "'");
  };
  const auto hex = [&](const std::string& t) {
    // The text is escaped before it is quoted into the SQL literal.
    return f.db.scalar("select hex('" + f.db.esc(t) + "')");
  };
  EXPECT_EQ(text_of("gsm"), hex("@€ ok"));
  EXPECT_EQ(text_of("ascii"), hex("plain ascii"));
  EXPECT_EQ(text_of("latin1"), hex("Grüße"));
  EXPECT_EQ(text_of("ucs2"), hex("é😀"));
  // The third part's id names the joined row: the three parts are stored as one text, the second
  // part's bytes after the first part's.
  EXPECT_EQ(text_of("part3"), hex(std::string(150, 'a') + std::string(150, 'b') + "the end"));
  // `count + 5`: count bulk texts, the four codings and one joined concatenated text, since the
  // three parts make a single destination. For 10,000 that is 10,005 rows sent and received.
  EXPECT_EQ(f.db.count("sends", "`over`=1 and received=1"), count + 5);
  // A clean shutdown of zovezeri-api must exit with status 0; its log is shown otherwise.
  EXPECT_EQ(f.api->terminate(), 0) << f.api->log();
}

}  // namespace
}  // namespace zovezeri::testing
