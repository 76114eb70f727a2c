// zovezeri-api as applications meet it: a real process on a loopback port,
// curl as the client, rows checked in MariaDB; with the real server and
// fleet_sim's lines, an SMS sent through the API goes out on a line.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "support/api_process.h"
#include "support/command.h"
#include "support/fleet_process.h"
#include "support/hook_receiver.h"
#include "support/server_process.h"
#include "support/test_db.h"
#include "support/udp_peer.h"

namespace zovezeri::testing {
namespace {

using nlohmann::json;

// Path of the control tool that adds, lists and revokes API keys; the tests below call it through
// run_command.
std::string ctl() { return build_dir() + "/zovezeri_ctl"; }
std::string bearer(const std::string& key) { return "Authorization: Bearer " + key; }
const std::string kJson = "Content-Type: application/json";

// Polls `get` until `done` holds for its reply, for up to `seconds`.
template <typename Get, typename Done>
auto poll_until(Get get, Done done, int seconds) {
  // The deadline is fixed once, so the wait is bounded by `seconds` however long each `get` call
  // takes.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  // `get` runs once before `done` is checked, so even with zero seconds there is one reply to
  // return.
  auto r = get();
  while (!done(r) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    r = get();
  }
  // The last reply comes back whether or not `done` held, so the caller asserts on it and its body
  // appears in the failure message.
  return r;
}

TEST(Api, SmsSentThroughTheApiGoesOutOnALine) {
  TestDb db("api_e2e");
  ServerProcess server(db.name());
  server.start();
  // The API process is started only after the server answers, because a POST tells the server
  // instances to load the new job.
  ASSERT_TRUE(server.wait_serving(10000)) << server.stderr_text();
  FleetProcess fleet(
      server, {"--lines", "2", "--create", "--rate", "0", "--keepalive", "2", "--duration", "120"});
  // `wait_zero` waits for the query to yield 0: two minus the count of alive lines in LOGIN is
  // zero once both of fleet_sim's lines have logged in.
  ASSERT_TRUE(db.wait_zero("select 2-count(*) from mivo where alive=1 and gsm_status='LOGIN'", 20));
  ApiProcess api(db.name(), server.port());
  const std::string key = make_key(api.settings(), "shop");

  // The API process may not be listening yet, so health is polled for up to 10 seconds rather than
  // asked once.
  HttpReply h = poll_until([&] { return http("GET", api.url("/v1/health")); },
                           [](const HttpReply& r) { return r.status == 200; }, 10);
  EXPECT_EQ(h.status, 200) << h.body;
  HttpReply lines = http("GET", api.url("/v1/lines"), "", {bearer(key)});
  ASSERT_EQ(lines.status, 200) << lines.body;
  const json l = json::parse(lines.body)["lines"];
  ASSERT_EQ(l.size(), 2u);
  EXPECT_TRUE(l[0]["online"].get<bool>());
  EXPECT_FALSE(l[0]["instance"].is_null());

  // Umlauts, a 4-byte emoji, an apostrophe, a backslash, a semicolon and double quotes test that
  // the text passes JSON and SQL quoting byte for byte.
  const std::string text = "Grüße 😀 it's a \\ test; \"quoted\"";
  HttpReply r = http("POST", api.url("/v1/messages"),
                     json({{"to", {"+15550100", "0612345678"}}, {"text", text}}).dump(),
                     {bearer(key), kJson});
  ASSERT_EQ(r.status, 202) << r.body;
  const json accepted = json::parse(r.body);
  const std::string id = std::to_string(accepted["id"].get<long>());
  ASSERT_EQ(accepted["destinations"].size(), 2u);
  EXPECT_NE(r.headers.find("Location: /v1/messages/" + id), std::string::npos) << r.headers;
  // Hex on both sides compares raw bytes, so any change in encoding or escaping shows. `db.esc`
  // quotes the text for the SQL literal of the reference value.
  EXPECT_EQ(db.scalar("select hex(msg) from message where id=" + id + " and type=100"),
            db.scalar("select hex('" + db.esc(text) + "')"));
  // The job records which key made it, by the key row's id; later tests rely on this to hide one
  // key's jobs from another.
  EXPECT_EQ(db.scalar("select api_key from message where id=" + id),
            db.scalar("select id from api_key where name='shop'"));

  // Sent by the lines (the POST told the server "CRON2"), then delivered.
  HttpReply job = poll_until(
      [&] {
        return http("GET", api.url("/v1/messages/" + id + "?destinations=1"), "", {bearer(key)});
      },
      [](const HttpReply& g) {
        // `&&` short-circuits, so the body is parsed only on a 200 reply; the poll ends once both
        // destinations are delivered, within 40 seconds.
        return g.status == 200 && json::parse(g.body)["counts"]["delivered"] == 2;
      },
      40);
  ASSERT_EQ(job.status, 200) << job.body;
  const json j = json::parse(job.body);
  EXPECT_EQ(j["state"], "ended") << job.body << fleet.summary();
  EXPECT_EQ(j["counts"]["sent"], 2) << job.body;
  std::set<long> sent_ids;
  // Each destination id must be one fleet_sim reports as sent, which shows the SMS went out on a
  // simulated line and was not only marked in the database.
  for (long s : fleet.sent()) sent_ids.insert(s);
  for (const json& d : j["destinations"]) {
    EXPECT_EQ(d["state"], "delivered") << d;
    EXPECT_TRUE(d["line"]["name"].is_string()) << d;
    EXPECT_TRUE(d["sent_at"].is_string()) << d;
    EXPECT_TRUE(d["delivered_at"].is_string()) << d;
    EXPECT_TRUE(sent_ids.count(d["id"].get<long>())) << d;
  }

  // A job due later is loaded by no engine before its time.
  r = http("POST", api.url("/v1/messages"),
           R"({"to":["+15550101"],"text":"later","send_at":"2037-01-01T09:00:00+01:00"})",
           {bearer(key), kJson});
  ASSERT_EQ(r.status, 202) << r.body;
  const std::string later = std::to_string(json::parse(r.body)["id"].get<long>());
  // `due` holds the send_at instant as Unix seconds; the +01:00 offset is taken into account, as
  // the UTC form read back below confirms.
  EXPECT_EQ(db.scalar("select due from message where id=" + later), "2114409600");
  // Two seconds give the engines, told CRON2 by the POST, time to load the job if they wrongly
  // did.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  // `over` and `sending_line` both still 0: the send is neither finished nor given to a line.
  EXPECT_EQ(db.scalar("select concat(`over`,sending_line) from sends where messageid=" + later),
            "00");
  const json lj =
      json::parse(http("GET", api.url("/v1/messages/" + later), "", {bearer(key)}).body);
  EXPECT_EQ(lj["state"], "queued");
  EXPECT_EQ(lj["send_at"], "2037-01-01T08:00:00Z");
  // A clean shutdown must end with exit status 0; its log is printed when it does not.
  EXPECT_EQ(api.terminate(), 0) << api.log();
}

// Several requests with one Idempotency-Key at once make one job, and each
// gets its answer; another body with the key is refused.
TEST(Api, IdempotencyRaceMakesOneJob) {
  TestDb db("api_idem");
  // A bare UDP socket stands in as the only server instance, so the test can read what the API
  // tells it without running a server.
  UdpPeer server;  // the one server instance: it is told CRON2
  ApiProcess api(db.name(), server.port());
  const std::string key = make_key(api.settings(), "a");
  const std::string body = R"({"to":["+15550100","+15550101"],"text":"once"})";
  std::vector<std::future<HttpReply>> racers;
  for (int i = 0; i < 8; ++i) {
    // `std::launch::async` forces a thread per racer so the eight POSTs overlap; the lambda
    // captures by reference, and all futures are drained below while `body`, `key` and `api` still
    // live.
    racers.push_back(std::async(std::launch::async, [&] {
      return http("POST", api.url("/v1/messages"), body,
                  {bearer(key), kJson, "Idempotency-Key: order-7"});
    }));
  }
  std::set<std::string> bodies;
  int replayed = 0;
  for (auto& f : racers) {
    const HttpReply r = f.get();
    EXPECT_EQ(r.status, 202) << r.body;
    bodies.insert(r.body);
    // A bool adds 0 or 1, counting replies marked as replays.
    replayed += r.headers.find("Idempotent-Replayed: true") != std::string::npos;
  }
  EXPECT_EQ(bodies.size(), 1u) << api.log();
  // Seven replays out of eight mean exactly one request made the job; together with one distinct
  // body every racer got that job's answer.
  EXPECT_EQ(replayed, 7);
  EXPECT_EQ(db.count("message"), 1);
  // One job with two destinations gives two `sends` rows.
  EXPECT_EQ(db.count("sends"), 2);
  // Only the first datagram is read; it must be CRON2 within two seconds.
  EXPECT_EQ(server.recv(2000), "CRON2");

  // The same meaning in another spelling is the same body.
  HttpReply r = http("POST", api.url("/v1/messages"),
                     R"({ "text": "once", "to": ["+15550100", "+15550101"] })",
                     {bearer(key), kJson, "Idempotency-Key: order-7"});
  EXPECT_EQ(r.status, 202);
  // Different key order and spacing produce the same reply, so the stored body is compared by
  // meaning, not by its bytes.
  EXPECT_EQ(r.body, *bodies.begin());
  r = http("POST", api.url("/v1/messages"), R"({"to":["+15550100"],"text":"twice"})",
           {bearer(key), kJson, "Idempotency-Key: order-7"});
  EXPECT_EQ(r.status, 422) << r.body;
  // The problem document names the header as the wrong field, not a body member.
  EXPECT_EQ(json::parse(r.body)["field"], "Idempotency-Key");
  // Another key's Idempotency-Key of the same text is its own.
  const std::string other = make_key(api.settings(), "b");
  r = http("POST", api.url("/v1/messages"), body,
           {bearer(other), kJson, "Idempotency-Key: order-7"});
  EXPECT_EQ(r.status, 202);
  // The same Idempotency-Key under another API key makes a job of its own.
  EXPECT_NE(r.body, *bodies.begin());
  // After 24 hours the key makes a new job.
  db.exec("update api_idempotency set created=created-86401");
  r = http("POST", api.url("/v1/messages"), body, {bearer(key), kJson, "Idempotency-Key: order-7"});
  EXPECT_EQ(r.status, 202);
  EXPECT_NE(r.body, *bodies.begin());
  // Three jobs: the raced one, the other key's and the one after expiry; none of the replays or
  // the 422 added one.
  EXPECT_EQ(db.count("message"), 3);
}

// Several live instances: each is told CRON2 at the address its heartbeat
// gives.
TEST(Api, EveryLiveInstanceIsTold) {
  TestDb db("api_instances");
  UdpPeer a, b, dead;
  // Heartbeat rows give each instance its address; `dead` last beat 60 seconds ago.
  db.exec("insert into heartbeat (name,beat,addr) values ('a',unix_timestamp(),'127.0.0.1:" +
          std::to_string(a.port()) +
          "'),('b',unix_timestamp(),'127.0.0.1:" + std::to_string(b.port()) +
          "'),('dead',unix_timestamp()-60,'127.0.0.1:" + std::to_string(dead.port()) + "')");
  ApiProcess api(db.name(), a.port());
  const std::string key = make_key(api.settings(), "k");
  HttpReply r =
      http("POST", api.url("/v1/messages"), R"({"to":["1"],"text":"x"})", {bearer(key), kJson});
  ASSERT_EQ(r.status, 202) << r.body;
  EXPECT_EQ(a.recv(2000), "CRON2");
  EXPECT_EQ(b.recv(2000), "CRON2");
  // Only 300 ms are waited for `dead`, long enough to see the stale instance was passed over while
  // `a` and `b` already got theirs.
  EXPECT_EQ(dead.recv(300), std::nullopt);
}

// Hostile and mistaken requests: each gets its problem document naming
// what is wrong, none writes a row, and the API goes on serving.
TEST(Api, HostileRequestsGetTheirErrorAndWriteNothing) {
  TestDb db("api_hostile");
  db.exec("insert into mivo (id,name,password) values (3,'L3','p')");
  UdpPeer server;
  ApiProcess api(db.name(), server.port());
  const std::string key = make_key(api.settings(), "w");
  // A key with the read scope only, for the 403 case.
  const std::string reader = make_key(api.settings(), "r", "read");
  const std::string url = api.url("/v1/messages");
  std::string many = "[";
  // `i` runs from 0 to 100000 inclusive, so the list holds 100,001 numbers; commas go before every
  // entry but the first.
  for (int i = 0; i <= 100000; ++i) many += i ? ",\"1\"" : "\"1\"";
  many += "]";
  // `2 << 20` is 2,097,152 bytes, over the 1 MB body limit the 413 case expects.
  const std::string huge(2 << 20, 'a');
  struct Case {
    const char* what;
    std::string body;
    std::vector<std::string> headers;
    int status;
    // Empty when the problem document must carry no `field`, as `value("field", "")` yields "" for
    // a missing member.
    const char* field;
  } cases[] = {
      {"not JSON", "{\"to\":", {bearer(key), kJson}, 400, ""},
      {"invalid UTF-8", "{\"to\":[\"1\"],\"text\":\"\xc3\x28\"}", {bearer(key), kJson}, 400, ""},
      {"a number past a double",
       R"({"to":["1"],"text":"x","provider":1e999})",
       {bearer(key), kJson},
       400,
       ""},
      {"a NUL in the body",
       std::string("{\"to\":[\"1\"],\"text\":\"a\0b\"}", 25),
       {bearer(key), kJson},
       400,
       ""},
      {"no content type",
       R"({"to":["1"],"text":"x"})",
       {bearer(key), "Content-Type: text/plain"},
       415,
       "Content-Type"},
      {"not an object", R"(["1"])", {bearer(key), kJson}, 422, ""},
      {"to not a list", R"({"to":"1","text":"x"})", {bearer(key), kJson}, 422, "to"},
      {"a number as a number",
       R"({"to":["1",15550100],"text":"x"})",
       {bearer(key), kJson},
       422,
       "to[1]"},
      {"not a number", R"({"to":["1","12a"],"text":"x"})", {bearer(key), kJson}, 422, "to[1]"},
      {"no numbers", R"({"to":[],"text":"x"})", {bearer(key), kJson}, 422, "to"},
      {"100,001 numbers", "{\"to\":" + many + ",\"text\":\"x\"}", {bearer(key), kJson}, 422, "to"},
      {"text a number", R"({"to":["1"],"text":5})", {bearer(key), kJson}, 422, "text"},
      {"text missing", R"({"to":["1"]})", {bearer(key), kJson}, 422, "text"},
      {"text empty", R"({"to":["1"],"text":""})", {bearer(key), kJson}, 422, "text"},
      {"text too long",
       "{\"to\":[\"1\"],\"text\":\"" + std::string(1178, 'a') + "\"}",
       {bearer(key), kJson},
       422,
       "text"},
      {"provider a string",
       R"({"to":["1"],"text":"x","provider":"1"})",
       {bearer(key), kJson},
       422,
       "provider"},
      {"provider past 32 bits",
       R"({"to":["1"],"text":"x","provider":99999999999999999999})",
       {bearer(key), kJson},
       422,
       "provider"},
      {"line unknown", R"({"to":["1"],"text":"x","line":"L9"})", {bearer(key), kJson}, 422, "line"},
      {"line id unknown", R"({"to":["1"],"text":"x","line":9})", {bearer(key), kJson}, 422, "line"},
      {"line a list", R"({"to":["1"],"text":"x","line":[3]})", {bearer(key), kJson}, 422, "line"},
      {"send_at no time",
       R"({"to":["1"],"text":"x","send_at":"tomorrow"})",
       {bearer(key), kJson},
       422,
       "send_at"},
      {"an unknown field",
       R"({"to":["1"],"text":"x","priority":1})",
       {bearer(key), kJson},
       422,
       "priority"},
      {"a bad Idempotency-Key",
       R"({"to":["1"],"text":"x"})",
       {bearer(key), kJson, "Idempotency-Key: " + std::string(300, 'k')},
       422,
       "Idempotency-Key"},
      {"body over 1 MB", huge, {bearer(key), kJson}, 413, ""},
      {"a header over 8 KB",
       R"({"to":["1"],"text":"x"})",
       {bearer(key), kJson, "X-Pad: " + std::string(20000, 'p')},
       400,
       ""},
      {"no key", R"({"to":["1"],"text":"x"})", {kJson}, 401, "Authorization"},
      {"not a bearer key",
       R"({"to":["1"],"text":"x"})",
       {"Authorization: Basic eDp5", kJson},
       401,
       "Authorization"},
      {"a wrong key",
       R"({"to":["1"],"text":"x"})",
       {bearer(key.substr(0, key.size() - 1) + (key.back() == 'A' ? "B" : "A")), kJson},
       401,
       "Authorization"},
      {"a key without send", R"({"to":["1"],"text":"x"})", {bearer(reader), kJson}, 403, ""},
  };
  for (const Case& c : cases) {
    const HttpReply r = http("POST", url, c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    EXPECT_EQ(r.type, "application/problem+json") << c.what;
    // With no callback and exceptions off, a non-JSON body parses to a discarded value, so the
    // next assertion reports it instead of throwing.
    const json p = json::parse(r.body, nullptr, false);
    ASSERT_TRUE(p.is_object()) << c.what << ": " << r.body;
    EXPECT_EQ(p["status"], c.status) << c.what;
    EXPECT_FALSE(p["detail"].get<std::string>().empty()) << c.what;
    // Checks both that the named field is right and that no field is given where none is expected.
    EXPECT_EQ(p.value("field", ""), c.field) << c.what << ": " << r.body;
  }
  // GETs: no such job, or a parameter out of its range.
  struct Get {
    std::string path;
    int status;
    const char* field;
  } gets[] = {
      {"/v1/messages/99", 404, ""},
      {"/v1/messages/abc", 404, ""},
      {"/v1/messages/99999999999999999999", 404, ""},
      {"/v1/messages/1?destinations=1&limit=0", 422, "limit"},
      {"/v1/received?after=-1", 422, "after"},
      {"/v1/received?limit=100000", 422, "limit"},
      {"/v1/nothing", 404, ""},
  };
  for (const Get& g : gets) {
    const HttpReply r = http("GET", api.url(g.path), "", {bearer(key)});
    EXPECT_EQ(r.status, g.status) << g.path << ": " << r.body;
    EXPECT_EQ(r.type, "application/problem+json") << g.path;
    // The same parse without exceptions; a non-JSON body yields "" only through `value` on a
    // discarded value, so a wrong type still fails on the status or type checks.
    EXPECT_EQ(json::parse(r.body, nullptr, false).value("field", ""), g.field) << g.path;
  }

  // Many idle connections hold no request back.
  std::vector<int> idle;
  // One hundred connected sockets that never send a byte: a server waiting on each in turn would
  // stall the request below.
  for (int i = 0; i < 100; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(api.port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    idle.push_back(fd);
  }
  const auto start = std::chrono::steady_clock::now();
  HttpReply r = http("GET", api.url("/v1/lines"), "", {bearer(key)});
  EXPECT_EQ(r.status, 200) << r.body;
  // Three seconds bounds the request, so idle connections must not delay it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  // Closed only after the timing, so all hundred were open while the request ran.
  for (int fd : idle) close(fd);

  EXPECT_EQ(db.count("message"), 0);
  EXPECT_EQ(db.count("sends"), 0);
  EXPECT_EQ(db.count("api_idempotency"), 0);
  // 200 ms of silence show no failed request told an instance of a job.
  EXPECT_EQ(server.recv(200), std::nullopt);  // nobody told of a job
  ASSERT_TRUE(api.running()) << api.log();
  // The API must still accept work after every refusal, and the name L3 resolves to line id 3.
  r = http("POST", url, R"({"to":["1"],"text":"still here","line":"L3"})", {bearer(key), kJson});
  EXPECT_EQ(r.status, 202) << r.body;
  EXPECT_EQ(db.scalar("select mivoid from message"), "3");
  // Failed keys are logged once a minute per address, and counted.
  const std::string log = api.log();
  size_t lines = 0;
  // `at` moves one past each match so the next `find` looks further; several 401 cases above came
  // from this address, yet one log line is expected.
  for (size_t at = 0;
       (at = log.find("authentication failed from 127.0.0.1", at)) != std::string::npos; ++at)
    ++lines;
  EXPECT_EQ(lines, 1u) << log;
}

// Without $apiport there is no API; a port taken is said, with status 1.
TEST(Api, NoPortOrPortTaken) {
  TestDb db("api_ports");
  UdpPeer server;
  ApiProcess api(db.name(), server.port());
  const std::string bin = build_dir() + "/zovezeri-api";
  const std::string none = api.settings() + ".none.php";
  // A settings file whose $apiport is empty, written beside the real one and removed right after
  // the run.
  std::ofstream(none) << "<?php\n$apiport='';\n?>\n";
  CommandResult r = run_command({bin, "-c", none}, {}, 10000);
  unlink(none.c_str());
  // No API port is no error: the process says so and exits with 0.
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("sets no $apiport: no API"), std::string::npos) << r.err;
  // The real settings name the port the running API already holds, so a second process cannot bind
  // it and exits with 1.
  r = run_command({bin, "-c", api.settings()}, {}, 10000);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cannot listen on 127.0.0.1:" + std::to_string(api.port())),
            std::string::npos)
      << r.err;
  // An unknown option exits with 2, apart from the 1 of a run that fails.
  EXPECT_EQ(run_command({bin, "--bogus"}).status, 2);
  // The failed second start must not disturb the process already serving.
  EXPECT_TRUE(api.running());

  // No port but native web-hooks: it posts them, serving no HTTP.
  HookReceiver rx;
  // The URL of the local receiver is set where received SMS are to be posted.
  db.exec("insert into `system` (json_recv_url) values ('" + rx.url("/recv") + "')");
  ApiProcess hooks_only(db.name(), server.port(), "$apiport='';\n$webhooks='native';\n",
                        "posting the web-hooks only");
  // The hooks-only process must create its two event cursors before a received row is added, so
  // that row is seen as new.
  ASSERT_TRUE(db.wait_zero("select 2-count(*) from event_cursor", 10)) << hooks_only.log();
  db.exec("insert into receive (srcnum,msg,time) values ('+1','posted',now())");
  EXPECT_TRUE(rx.wait_ids(1, 10000)) << hooks_only.log();
  // With no port it must post hooks without ever serving HTTP.
  EXPECT_EQ(hooks_only.log().find("serving HTTP"), std::string::npos) << hooks_only.log();
  EXPECT_EQ(hooks_only.terminate(), 0) << hooks_only.log();
}

// Keys: made, listed, revoked (no longer valid at once); a key sees its
// own jobs only, admin every job.
TEST(Api, KeysAndWhoSeesWhichJob) {
  TestDb db("api_keys");
  UdpPeer server;
  ApiProcess api(db.name(), server.port());
  const std::string cfg = api.settings();
  CommandResult r = run_command({ctl(), "-c", cfg, "key", "add", "alice"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The new key is the first line of stdout; the notice that it is shown once goes to stderr.
  const std::string alice = r.out.substr(0, r.out.find('\n'));
  EXPECT_EQ(alice.size(), 47u);
  // `rfind` from position 0 matches only at the start, a starts-with test for the `zvz_` prefix.
  EXPECT_EQ(alice.rfind("zvz_", 0), 0u);
  EXPECT_NE(r.err.find("shown this once"), std::string::npos) << r.err;
  // Only the hash is kept.
  EXPECT_EQ(db.count("api_key", "hash=sha2('" + alice + "',256)"), 1);
  // No part of the key after its prefix may appear in the hash column.
  EXPECT_EQ(db.count("api_key", "hash like '%" + alice.substr(4) + "%'"), 0);
  const std::string bob = make_key(cfg, "bob");
  const std::string root = make_key(cfg, "root", "admin");
  // Each of these ctl runs must fail with status 1: a name taken by a live key, an unknown scope,
  // an empty scope, an unknown key to revoke, an extra argument.
  for (const auto& [argv, status] : std::vector<std::pair<std::vector<std::string>, int>>{
           {{"key", "add", "alice"}, 1},                       // a live key has the name
           {{"key", "add", "x", "--scope", "send,write"}, 1},  // no such scope
           {{"key", "add", "x", "--scope", ""}, 1},
           {{"key", "revoke", "nobody"}, 1},
           {{"key", "list", "extra"}, 1},
       }) {
    std::vector<std::string> full = {ctl(), "-c", cfg};
    full.insert(full.end(), argv.begin(), argv.end());
    EXPECT_EQ(run_command(full).status, status) << argv[1] << " " << argv.back();
  }
  r = run_command({ctl(), "-c", cfg, "--json", "key", "list"});
  ASSERT_EQ(r.status, 0) << r.err;
  const json keys = json::parse(r.out)["keys"];
  // Three keys, listed in the order made: alice, bob, root.
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[0]["name"], "alice");
  EXPECT_EQ(keys[0]["scopes"], "send,read");
  EXPECT_EQ(keys[2]["scopes"], "admin");

  HttpReply p = http("POST", api.url("/v1/messages"), R"({"to":["1"],"text":"alice's"})",
                     {bearer(alice), kJson});
  ASSERT_EQ(p.status, 202) << p.body;
  const std::string path = "/v1/messages/" + std::to_string(json::parse(p.body)["id"].get<long>());
  EXPECT_EQ(http("GET", api.url(path), "", {bearer(alice)}).status, 200);
  // Another key gets 404, not 403, so it cannot even learn the job exists.
  EXPECT_EQ(http("GET", api.url(path), "", {bearer(bob)}).status, 404);
  EXPECT_EQ(http("GET", api.url(path), "", {bearer(root)}).status, 200);

  r = run_command({ctl(), "-c", cfg, "key", "revoke", "alice"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "key alice revoked\n");
  // Revocation takes effect on the next request, with no restart of the API.
  EXPECT_EQ(http("GET", api.url(path), "", {bearer(alice)}).status, 401);
  // The name is free again; the revoked key stays listed.
  const std::string alice2 = make_key(cfg, "alice");
  EXPECT_NE(alice2, alice);
  // The new key of the same name sees nothing of the old key's jobs, so ownership follows the key
  // row, not its name.
  EXPECT_EQ(http("GET", api.url(path), "", {bearer(alice2)}).status, 404);

  // Web-hook events given up: listed and sent again by an admin key only;
  // the metrics page counts the deliveries.
  db.exec("insert into webhook_delivery (event_id,stream,source_id,url_kind,payload,created,"
          "attempts,state,last_status) values ('sms.received.7','receive',7,0,'{}',1,9,2,500)");
  // Listing failed events needs the admin scope; a send,read key gets 403.
  EXPECT_EQ(http("GET", api.url("/v1/webhooks/failed"), "", {bearer(bob)}).status, 403);
  HttpReply failed = http("GET", api.url("/v1/webhooks/failed"), "", {bearer(root)});
  ASSERT_EQ(failed.status, 200) << failed.body;
  ASSERT_EQ(json::parse(failed.body)["events"].size(), 1u) << failed.body;
  EXPECT_EQ(json::parse(failed.body)["events"][0]["id"], "sms.received.7");
  EXPECT_EQ(http("POST", api.url("/v1/webhooks/failed/sms.received.8/resend"), "{}",
                 {bearer(root), kJson})
                .status,
            404);
  EXPECT_EQ(http("POST", api.url("/v1/webhooks/failed/sms.received.7/resend"), "{}",
                 {bearer(root), kJson})
                .status,
            202);
  // Resending puts the delivery back to state 0 for another attempt.
  EXPECT_EQ(db.scalar("select state from webhook_delivery"), "0");
  // The metrics page is fetched without any Authorization header.
  const HttpReply page = http("GET", api.url("/metrics"), "", {});
  EXPECT_NE(page.body.find("zovezeri_api_webhooks_delivered_total"), std::string::npos) << page.body;
  EXPECT_NE(page.body.find("zovezeri_api_auth_failures_total"), std::string::npos);
}

// Received SMS in the order of their time, listed once settled, with a
// cursor that does not skip a row whose id is lower than one listed before.
TEST(Api, ReceivedCursorNeverSkipsARow) {
  TestDb db("api_received");
  UdpPeer server;
  ApiProcess api(db.name(), server.port());
  const std::string key = make_key(api.settings(), "r", "read");
  // Contact 4 is Ann; a received row with `srcid` 4 shows her name as its contact.
  db.exec("insert into receiver (id,tel,name) values (4,'+15550100','Ann')");
  // Ids 20 and 10 committed out of order: 20 is the older.
  db.exec(
      "insert into receive (id,srcnum,msg,mivoid,mivoname,srcid,srcname,time) values "
      "(20,'+15550100','first 😀',1,'L1',4,'Ann',now()-interval 30 second),"
      "(10,'+15550199','second',2,'L2',0,'',now()-interval 20 second),"
      "(30,'+15550199','too new',2,'L2',0,'',now())");
  auto page = [&](const std::string& query) {
    const HttpReply r = http("GET", api.url("/v1/received" + query), "", {bearer(key)});
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body);
  };
  // With limit 1 the oldest row comes first although its id is highest, and `more` says further
  // rows follow.
  json p = page("?limit=1");
  ASSERT_EQ(p["received"].size(), 1u);
  EXPECT_EQ(p["received"][0]["id"], 20);
  EXPECT_EQ(p["received"][0]["text"], "first 😀");
  EXPECT_EQ(p["received"][0]["contact"], "Ann");
  EXPECT_EQ(p["received"][0]["line"]["name"], "L1");
  EXPECT_TRUE(p["more"].get<bool>());
  p = page("?after=20");
  ASSERT_EQ(p["received"].size(), 1u);  // 30 is not settled yet
  EXPECT_EQ(p["received"][0]["id"], 10);
  // Row 10 has `srcid` 0, so no contact: null, not an empty string.
  EXPECT_TRUE(p["received"][0]["contact"].is_null());
  // The reply's `after` is the cursor for the next page, the last id listed.
  EXPECT_EQ(p["after"], 10);
  // A row with a lower id commits later: it still comes after the cursor.
  db.exec(
      "insert into receive (id,srcnum,msg,mivoid,mivoname,time) values "
      "(5,'+15550111','late',1,'L1',now()-interval 10 second)");
  p = page("?after=10");
  ASSERT_EQ(p["received"].size(), 1u);
  EXPECT_EQ(p["received"][0]["id"], 5);
  // Six seconds let row 30, stamped when inserted, become settled.
  std::this_thread::sleep_for(std::chrono::seconds(6));
  p = page("?after=5");
  ASSERT_EQ(p["received"].size(), 1u);
  EXPECT_EQ(p["received"][0]["id"], 30);
  // No row is left after 30, so `more` is false.
  EXPECT_FALSE(p["more"].get<bool>());
}

}  // namespace
}  // namespace zovezeri::testing
