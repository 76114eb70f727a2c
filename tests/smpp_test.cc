// The SMPP server as its clients meet it: PDUs over a real TCP connection
// to loopback (packed by libsmpp34), the rows in a real MariaDB, the timers
// moved by a clock the test sets forward instead of sleeping.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include "app/keys.h"
#include "app/sql.h"
#include "smpp/codings.h"
#include "smpp/libsmpp34.h"
#include "smpp/server.h"
#include "store/event_outbox.h"
#include "support/api_process.h"
#include "support/command.h"
#include "support/fleet_process.h"
#include "support/server_process.h"
#include "support/smpp_fleet.h"
#include "support/smpp_client.h"
#include "support/test_db.h"
#include "support/udp_peer.h"

// The tests name only the fields of a submit_sm that matter to them
// (designated initializers); GCC 12 warns of the others, which keep their
// defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace zovezeri::testing {
namespace {

// A clock that stands still until the test moves it forward; read from
// the server's thread.
class StepClock : public RealClock {
 public:
  int32_t now() override { return now_; }
  void advance(int32_t s) { now_ += s; }

 private:
  std::atomic<int32_t> now_{1800000000};
};

Config db_config(const std::string& dbname) {
  Config cfg;
  cfg.user = TestDb::user();
  cfg.password = TestDb::password();
  cfg.dbname = dbname;
  return cfg;
}

// A bind_transmitter of the account "esme" with `password`, its answer
// not waited for.
void send_bind(SmppClient& c, const std::string& password) {
  bind_transmitter_t b;
  memset(&b, 0, sizeof b);
  b.command_id = BIND_TRANSMITTER;
  b.sequence_number = 1;
  snprintf(reinterpret_cast<char*>(b.system_id), sizeof b.system_id, "esme");
  snprintf(reinterpret_cast<char*>(b.password), sizeof b.password, "%s", password.c_str());
  b.interface_version = 0x34;
  c.send(BIND_TRANSMITTER, &b);
}

// A key made through the library; its SMPP password in *password.
std::string add_key(const Config& cfg, const std::string& name, unsigned scopes,
                    std::string* password) {
  std::string why, key;
  MYSQL* db = app::connect_database(cfg, 5, &why);
  EXPECT_NE(db, nullptr) << why;
  const app::KeyResult r = app::add_key(db, name, scopes, &key, password);
  EXPECT_EQ(r.result, app::KeyResult::kDone) << r.detail;
  mysql_close(db);
  return key;
}

TEST(SmppKeys, CtlPrintsAnSmppPasswordOnceAndKeepsItsSaltedHash) {
  TestDb db("smpp_keys");
  char dir[] = "/tmp/zovezeri-smppkeys-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string settings = std::string(dir) + "/config.inc.php";
  std::ofstream(settings) << "<?php\n$dbuser='" << TestDb::user() << "';\n$dbpw='"
                          << TestDb::password() << "';\n$dbname='" << db.name() << "';\n?>\n";
  const std::string ctl = build_dir() + "/zovezeri_ctl";
  CommandResult r = run_command({ctl, "-c", settings, "key", "add", "esme", "--scope", "smpp,mo"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string key = r.out.substr(0, r.out.find('\n'));
  const std::string password = r.out.substr(key.size() + 1, r.out.size() - key.size() - 2);
  EXPECT_EQ(key.rfind("zvz_", 0), 0u) << r.out;
  ASSERT_EQ(password.size(), 8u) << r.out;
  EXPECT_EQ(db.scalar("select scopes from api_key where name='esme'"), "smpp,mo");
  // Only the salted hash is kept.
  EXPECT_EQ(db.count("api_key", "concat(smpp_salt,smpp_hash,hash) like '%" + password + "%'"), 0);
  EXPECT_EQ(db.scalar("select smpp_hash from api_key where name='esme'"),
            db.scalar("select sha2(concat(smpp_salt,'" + password +
                      "'),256) from api_key where name='esme'"));
  // Two keys never share a salt or a password.
  r = run_command({ctl, "-c", settings, "--json", "key", "add", "esme2", "--scope", "smpp"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"smpp_password\":\""), std::string::npos) << r.out;
  EXPECT_EQ(db.scalar("select count(distinct smpp_salt) from api_key"), "2");
  // A name longer than a system_id is refused with the scope smpp only;
  // without it there is no SMPP password.
  r = run_command({ctl, "-c", settings, "key", "add", "sixteen-bytes-xx", "--scope", "smpp"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("at most 15 bytes"), std::string::npos) << r.err;
  r = run_command({ctl, "-c", settings, "key", "add", "sixteen-bytes-xx", "--scope", "send"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
  EXPECT_EQ(db.scalar("select smpp_hash from api_key where name='sixteen-bytes-xx'"), "");

  // The credentials a bind checks.
  Config cfg = db_config(db.name());
  std::string why;
  MYSQL* c = app::connect_database(cfg, 5, &why);
  ASSERT_NE(c, nullptr) << why;
  struct Case {
    std::string system_id, password;
    app::Auth expected;
  } cases[] = {{"esme", password, app::Auth::kOk},
               {"esme", password.substr(0, 7), app::Auth::kBad},
               {"ESME", password, app::Auth::kBad},
               {"esme2", password, app::Auth::kBad},
               {"sixteen-bytes-xx", "", app::Auth::kBad},
               {"", password, app::Auth::kBad},
               {"esme' or '1'='1", password, app::Auth::kBad}};
  for (const Case& k : cases) {
    app::Caller who;
    EXPECT_EQ(app::authenticate_smpp(c, k.system_id, k.password, &who, &why), k.expected)
        << k.system_id << " " << k.password;
    if (k.expected == app::Auth::kOk) {
      EXPECT_EQ(who.name, "esme");
      EXPECT_EQ(who.scopes, app::kScopeSmpp | app::kScopeMo);
    }
  }
  // A revoked key binds no more.
  ASSERT_EQ(run_command({ctl, "-c", settings, "key", "revoke", "esme"}).status, 0);
  app::Caller who;
  EXPECT_EQ(app::authenticate_smpp(c, "esme", password, &who, &why), app::Auth::kBad);
  mysql_close(c);
  unlink(settings.c_str());
  rmdir(dir);
}

// An SMPP server on an ephemeral loopback port, on its own thread, with a
// fresh database and two accounts: "esme" (smpp) and "other" (smpp).
class Smpp : public ::testing::Test {
 protected:
  void start(void (*tweak)(Config&) = nullptr) {
    db = std::make_unique<TestDb>("smpp");
    cfg = db_config(db->name());
    cfg.phpport = cron2.port();  // the "server" told CRON2
    cfg.smppmaxbinds = 3;
    if (tweak != nullptr) tweak(cfg);
    add_key(cfg, "esme", app::kScopeSmpp | app::kScopeMo, &password);
    add_key(cfg, "other", app::kScopeSmpp, &other_password);
    add_key(cfg, "plain", app::kScopeSend, nullptr);
    server = std::make_unique<smpp::Server>(cfg, clock);
    server->set_job_written([this] { ++written; });
    std::string why;
    ASSERT_TRUE(server->bind(&why)) << why;
    loop = std::thread([this] { server->serve(); });
  }
  void TearDown() override {
    if (server) server->stop();
    if (loop.joinable()) loop.join();
    server.reset();
  }
  std::unique_ptr<SmppClient> client() { return std::make_unique<SmppClient>(server->port()); }
  std::unique_ptr<SmppClient> bound(uint32_t cmd = BIND_TRANSCEIVER) {
    auto c = client();
    EXPECT_EQ(c->bind(cmd, "esme", password), ESME_ROK);
    return c;
  }
  // Polls `f` for up to 5 s.
  template <typename F>
  bool eventually(F f) {
    for (int i = 0; i < 250 && !f(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return f();
  }
  std::string text_of(const std::string& sends_id) {
    return db->scalar("select m.msg from message m join sends s on s.messageid=m.id where s.id=" +
                      sends_id);
  }

  UdpPeer cron2;
  std::unique_ptr<TestDb> db;
  Config cfg;
  StepClock clock;
  std::unique_ptr<smpp::Server> server;
  std::thread loop;
  std::atomic<int> written{0};
  std::string password, other_password;
};

TEST_F(Smpp, BindsOfAnAccountUpToItsLimitAndRefusedCredentialsCloseTheConnection) {
  start();
  auto tx = client(), rx = client(), trx = client();
  EXPECT_EQ(tx->bind(BIND_TRANSMITTER, "esme", password), ESME_ROK);
  EXPECT_EQ(rx->bind(BIND_RECEIVER, "esme", password), ESME_ROK);
  EXPECT_EQ(trx->bind(BIND_TRANSCEIVER, "esme", password), ESME_ROK);
  EXPECT_EQ(server->counters().binds, 3u);
  // A second bind on a bound connection.
  EXPECT_EQ(tx->bind(BIND_TRANSMITTER, "esme", password), ESME_RALYBND);
  EXPECT_FALSE(tx->closed());
  // Over $smppmaxbinds, and bad credentials: refused, the connection closed.
  struct Case {
    std::string system_id, password;
  } refused[] = {{"esme", password},   {"esme", other_password}, {"other", password},
                 {"plain", ""},        {"nobody", "secret"},     {"esme", ""},
                 {"esme'--", password}};
  for (const Case& k : refused) {
    auto c = client();
    EXPECT_EQ(c->bind(BIND_TRANSMITTER, k.system_id, k.password), ESME_RBINDFAIL) << k.system_id;
    EXPECT_TRUE(c->wait_closed()) << k.system_id;
  }
  EXPECT_EQ(server->counters().bind_failures, std::size(refused));
  // Another account has binds of its own.
  auto o = client();
  EXPECT_EQ(o->bind(BIND_TRANSMITTER, "other", other_password), ESME_ROK);
  // unbind: answered, then closed; the account may bind again.
  tx->send_header(UNBIND, 0, 77);
  auto r = tx->read_answer();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->cmd, UNBIND_RESP);
  EXPECT_EQ(r->seq, 77u);
  EXPECT_TRUE(tx->wait_closed());
  ASSERT_TRUE(eventually([&] { return server->counters().binds == 3; }));
  auto again = client();
  EXPECT_EQ(again->bind(BIND_TRANSMITTER, "esme", password), ESME_ROK);
  // A connection that drops without unbind frees its bind too.
  rx.reset();
  ASSERT_TRUE(eventually([&] { return server->counters().binds == 3; }));
}

// Revoking a key ends its binds within seconds: an unbind, then closed;
// another account's bind stays.
TEST_F(Smpp, ARevokedKeysBindsAreUnbound) {
  start();
  auto a = bound(), b = bound(BIND_RECEIVER);
  auto o = client();
  ASSERT_EQ(o->bind(BIND_TRANSMITTER, "other", other_password), ESME_ROK);
  db->exec("update api_key set revoked=now() where name='esme'");
  for (auto* c : {a.get(), b.get()}) {
    auto r = c->read_answer(6000);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->cmd, UNBIND);
    EXPECT_TRUE(c->wait_closed());
  }
  EXPECT_EQ(o->submit({.short_message = "still bound"}).first, ESME_ROK);
  auto again = client();
  EXPECT_EQ(again->bind(BIND_TRANSMITTER, "esme", password), ESME_RBINDFAIL);
}

// Raw PDUs, each on a fresh connection: what comes back, and whether the
// connection stays.
TEST_F(Smpp, PduRules) {
  start();
  const auto header = [](uint32_t len, uint32_t cmd, uint32_t seq, std::string body = "") {
    std::string b;
    for (uint32_t v : {len, cmd, 0u, seq})
      for (int s = 24; s >= 0; s -= 8) b += static_cast<char>((v >> s) & 0xff);
    return b + body;
  };
  // A submit_sm whose last option is cut short (with its length made to
  // match): libsmpp34 has read the options before it, which are freed.
  std::string cut_options;
  {
    submit_sm_t p;
    memset(&p, 0, sizeof p);
    p.command_id = SUBMIT_SM;
    p.sequence_number = 10;
    snprintf(reinterpret_cast<char*>(p.destination_addr), sizeof p.destination_addr, "123");
    tlv_t ref, payload;
    memset(&ref, 0, sizeof ref);
    memset(&payload, 0, sizeof payload);
    ref.tag = TLVID_sar_msg_ref_num;
    ref.length = 2;
    ref.next = &payload;
    payload.tag = TLVID_message_payload;
    payload.length = 100;
    p.tlv = &ref;
    uint8_t buf[4096];
    int len = 0;
    ASSERT_TRUE(smpp::pack_pdu(SUBMIT_SM, &p, buf, sizeof buf, &len, nullptr));
    len -= 50;
    for (int i = 0; i < 4; ++i) buf[i] = static_cast<uint8_t>(len >> (24 - 8 * i));
    cut_options.assign(reinterpret_cast<char*>(buf), static_cast<size_t>(len));
  }
  // A submit_sm with 60 empty options: libsmpp34 wrote its trace of them
  // past the end of its error text.
  std::string many_options = std::string(17, '\0');
  for (int i = 0; i < 60; ++i) many_options += std::string("\x14\0\0\0", 4);
  many_options = header(static_cast<uint32_t>(16 + many_options.size()), SUBMIT_SM, 11,
                        many_options);
  struct Case {
    const char* what;
    bool bind_first;
    std::string bytes;
    uint32_t cmd, status;  // 0/0: nothing comes back
    bool closed;
  } cases[] = {
      {"enquire_link", false, header(16, ENQUIRE_LINK, 5), ENQUIRE_LINK_RESP, ESME_ROK, false},
      {"an unknown command", true, header(16, 0x00000077, 6), GENERIC_NACK, ESME_RINVCMDID, false},
      {"data_sm (not served)", true, header(16, DATA_SM, 6), GENERIC_NACK, ESME_RINVCMDID, false},
      {"a bind cut short", false, header(20, BIND_TRANSMITTER, 7, std::string("esm\0", 4)),
       GENERIC_NACK, ESME_RINVCMDLEN, false},
      {"a bind of SMPP 5.0 (interface_version 0x50), bad password", false,
       header(29, BIND_TRANSMITTER, 8, std::string("esme\0pw\0\0\x50\0\0\0", 13)),
       BIND_TRANSMITTER_RESP, ESME_RBINDFAIL, true},
      {"enquire_link with a body", true, header(20, ENQUIRE_LINK, 8, "abcd"), GENERIC_NACK,
       ESME_RINVCMDLEN, false},
      {"a submit_sm cut short", true, header(24, SUBMIT_SM, 9, std::string(8, '\0')), GENERIC_NACK,
       ESME_RINVCMDLEN, false},
      {"a submit_sm with an option cut short", true, cut_options, GENERIC_NACK, ESME_RINVCMDLEN,
       false},
      {"a submit_sm with 60 options", true, many_options, GENERIC_NACK, ESME_RINVOPTPARSTREAM,
       false},
      {"submit_sm before a bind", false, "", SUBMIT_SM_RESP, ESME_RINVBNDSTS, false},
      {"command_length 8", false, header(8, ENQUIRE_LINK, 1), 0, 0, true},
      {"command_length 0", true, header(0, ENQUIRE_LINK, 1), 0, 0, true},
      {"command_length over 64 KB", true, header(65537, SUBMIT_SM, 1), 0, 0, true},
      {"command_length 4 GB", true, header(0xffffffff, SUBMIT_SM, 1), 0, 0, true},
      {"a response to nothing", true, header(16, SUBMIT_SM_RESP, 3), 0, 0, false},
      {"sequence_number 0 (no answer can carry it)", true, header(16, ENQUIRE_LINK, 0), 0, 0, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    auto c = k.bind_first ? bound() : client();
    if (k.bytes.empty()) {
      c->send_submit(SmppSubmit{.short_message = "hi"});
    } else {
      c->send_raw(k.bytes);
    }
    if (k.cmd != 0) {
      auto r = c->read_answer();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->cmd, k.cmd);
      EXPECT_EQ(r->status, k.status);
    }
    if (k.closed) {
      EXPECT_TRUE(c->wait_closed());
    } else {
      // Still served.
      c->send_raw(header(16, ENQUIRE_LINK, 99));
      auto r = c->read_answer();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->cmd, ENQUIRE_LINK_RESP);
      EXPECT_EQ(r->seq, 99u);
    }
  }
  // A receiver may not submit, query or cancel.
  auto rx = bound(BIND_RECEIVER);
  EXPECT_EQ(rx->submit(SmppSubmit{.short_message = "hi"}).first, ESME_RINVBNDSTS);
  EXPECT_EQ(db->count("sends"), 0);
  EXPECT_EQ(server->counters().closed_bad_length, 4u);
  // A bind of SMPP 3.3 with the right password.
  auto v33 = client();
  const std::string v33_body =
      std::string("esme\0", 5) + password + std::string("\0\0\x33\0\0\0", 6);
  v33->send_raw(header(static_cast<uint32_t>(16 + v33_body.size()), BIND_TRANSCEIVER, 9, v33_body));
  auto r = v33->read_answer();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->cmd, BIND_TRANSCEIVER_RESP);
  EXPECT_EQ(r->status, ESME_ROK);
}

// The most options a PDU may carry, after mandatory strings of their
// longest: libsmpp34 reads them and its trace stays inside its error text.
// One more and the PDU is refused unread; so is one whose options or
// strings do not frame.
TEST(SmppCodec, OptionsAreBoundedBeforeLibsmpp34ReadsThem) {
  const auto pdu = [](uint32_t cmd, int options, const std::string& tail = "") {
    std::string b(16, '\0');
    b += std::string(5, 's') + '\0' + "\x01\x01" + std::string(20, '1') + '\0' + "\x01\x01" +
         std::string(20, '2') + '\0' + std::string(3, '\0');
    if (cmd == SUBMIT_SM) b += std::string(16, '3') + '\0' + std::string(16, '4') + '\0';
    if (cmd == DELIVER_SM) b += std::string(2, '\0');
    b += std::string(4, '\0') + '\x05' + "hello";
    for (int i = 0; i < options; ++i) b += std::string("\x14\x00\x00\x01\x7f", 5);
    b += tail;
    for (int i = 0; i < 4; ++i) {
      b[i] = static_cast<char>(b.size() >> (24 - 8 * i));
      b[4 + i] = static_cast<char>(cmd >> (24 - 8 * i));
    }
    b[15] = 1;
    return b;
  };
  const auto bytes = [](const std::string& b) {
    return reinterpret_cast<const uint8_t*>(b.data());
  };
  const auto check = [&]<typename T>(uint32_t cmd, T s) {
    SCOPED_TRACE(cmd);
    const std::string most = pdu(cmd, smpp::kMaxOptions);
    ASSERT_TRUE(smpp::unpack_pdu(cmd, &s, bytes(most), static_cast<uint32_t>(most.size())));
    EXPECT_LT(strlen(smpp34_strerror), sizeof smpp34_strerror - 1);
    int n = 0;
    for (tlv_t* t = s.tlv; t != nullptr; t = t->next) ++n;
    EXPECT_EQ(n, smpp::kMaxOptions);
    EXPECT_EQ(smpp::option_count(cmd, bytes(most), static_cast<uint32_t>(most.size())), n);
    smpp::free_tlvs(s.tlv);
    const std::pair<std::string, int> refused[] = {
        {pdu(cmd, smpp::kMaxOptions + 1), smpp::kMaxOptions + 1},
        {pdu(cmd, 2, std::string("\x14\0\0\x09", 4)), -1},  // its value missing
        {pdu(cmd, 2, std::string("\x14", 1)), -1},           // a tag cut short
        {pdu(cmd, 0).substr(0, 40), -1},                     // in the mandatory strings
    };
    for (auto [b, count] : refused) {
      for (int i = 0; i < 4; ++i) b[i] = static_cast<char>(b.size() >> (24 - 8 * i));
      const auto len = static_cast<uint32_t>(b.size());
      EXPECT_EQ(smpp::option_count(cmd, bytes(b), len), count);
      EXPECT_FALSE(smpp::unpack_pdu(cmd, &s, bytes(b), len));
    }
  };
  check(SUBMIT_SM, submit_sm_t{});
  check(DELIVER_SM, deliver_sm_t{});
}

TEST_F(Smpp, EnquireLinkAfter30SecondsOfSilenceAndClosedAfter90) {
  start();
  auto c = bound();
  auto quiet = bound();
  clock.advance(29);
  EXPECT_FALSE(c->read(400)) << "nothing before 30 s";
  clock.advance(2);
  auto e = c->read();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->cmd, ENQUIRE_LINK);
  c->send_header(ENQUIRE_LINK_RESP, 0, e->seq);  // heard at 31 s
  c->send_header(ENQUIRE_LINK, 0, 500);          // (and its answer read after it)
  auto pong = c->read();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->cmd, ENQUIRE_LINK_RESP);
  // The other bind never answers.
  auto q = quiet->read();
  ASSERT_TRUE(q);
  EXPECT_EQ(q->cmd, ENQUIRE_LINK);
  clock.advance(29);  // 60 s: one enquire_link each so far
  EXPECT_FALSE(c->read(400));
  EXPECT_FALSE(quiet->read(400));
  clock.advance(2);  // 30 s after the answer: asked again
  e = c->read();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->cmd, ENQUIRE_LINK);
  c->send_header(ENQUIRE_LINK_RESP, 0, e->seq);
  c->send_header(ENQUIRE_LINK, 0, 501);
  ASSERT_TRUE(c->read());
  clock.advance(28);  // 90 s after its bind: the silent one is closed
  EXPECT_TRUE(quiet->wait_closed());
  EXPECT_FALSE(c->read(400));
  EXPECT_FALSE(c->closed());
  EXPECT_EQ(server->counters().closed_silent, 1u);
  // A connection that never binds is closed after 90 s too.
  auto idle = client();
  ASSERT_TRUE(eventually([&] { return server->counters().connections == 2; }));
  clock.advance(91);
  EXPECT_TRUE(idle->wait_closed());
}

// Texts in each coding become UTF-8 in the job's row, byte for byte.
TEST_F(Smpp, SubmitWritesOneDestinationPerTextInEveryCoding) {
  start();
  auto c = bound(BIND_TRANSMITTER);
  const std::string gsm_all =
      std::string("\x00\x01\x02\x10\x1b\x65\x1b\x3c\x1b\x3e\x1b\x14 Hi\x7f", 16);
  std::string long_text(300, 'x');
  struct Case {
    const char* what;
    SmppSubmit s;
    std::string text;
  } cases[] = {
      {"GSM 7-bit with the extension table", {.short_message = gsm_all}, "@£$Δ€[]^ Hià"},
      {"GSM 7-bit escape and a septet the extension lacks",
       {.short_message = "a\x1b"
                         "Ab"},
       "aAb"},
      {"ASCII",
       {.data_coding = 1, .short_message = "it's a \\ test; \"quoted\""},
       "it's a \\ test; \"quoted\""},
      {"Latin-1",
       {.data_coding = 3,
        .short_message = "Gr\xfc\xdf"
                         "e \xa9"},
       "Grüße ©"},
      {"UCS-2 with a surrogate pair",
       {.data_coding = 8, .short_message = std::string("\x04\x1f\x04\x40\xd8\x3d\xde\x00", 8)},
       "Пр😀"},
      {"message_payload", {.payload = long_text}, long_text},
      {"a national number (TON 2) as it is",
       {.to = "0612345678", .ton = 2, .short_message = "n"},
       "n"},
  };
  std::set<std::string> ids;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const auto [status, id] = c->submit(k.s);
    ASSERT_EQ(status, ESME_ROK);
    ids.insert(id);
    // The row is committed when the answer comes.
    EXPECT_EQ(db->scalar("select hex(m.msg) from message m join sends s on s.messageid=m.id "
                         "where s.id='" +
                         id + "'"),
              db->scalar("select hex('" + db->esc(k.text) + "')"));
    EXPECT_EQ(db->scalar("select m.api_key from message m join sends s on s.messageid=m.id "
                         "where s.id='" +
                         id + "'"),
              db->scalar("select id from api_key where name='esme'"));
  }
  EXPECT_EQ(ids.size(), std::size(cases));
  EXPECT_EQ(db->scalar("select group_concat(telnum order by id) from sends"),
            "+15550100,+15550100,+15550100,+15550100,+15550100,+15550100,0612345678");
  EXPECT_EQ(db->count("message", "type=100 and `over`=0"), 7);
  EXPECT_EQ(written, 7);
  EXPECT_EQ(server->counters().submits, 7u);
}

TEST_F(Smpp, RefusedSubmitsWriteNothing) {
  start();
  auto c = bound();
  std::string cjk;
  for (int i = 0; i < 400; ++i) cjk += std::string("\x4e\x2d", 2);  // 400 x U+4E2D: 1,200 bytes
  struct Case {
    const char* what;
    SmppSubmit s;
    uint32_t status;
  } cases[] = {
      {"no number", {.to = "", .short_message = "x"}, ESME_RINVDSTADR},
      {"letters", {.to = "shop", .ton = 5, .short_message = "x"}, ESME_RINVDSTADR},
      {"a lone plus", {.to = "+", .ton = 0, .short_message = "x"}, ESME_RINVDSTADR},
      {"an empty text", {.short_message = ""}, ESME_RINVMSGLEN},
      {"over the engine's limit for one MSG", {.data_coding = 8, .payload = cjk}, ESME_RINVMSGLEN},
      {"both a short_message and a message_payload",
       {.short_message = "a", .payload = "b"},
       ESME_RINVMSGLEN},
      {"UCS-2 of odd length",
       {.data_coding = 8, .short_message = std::string("\0a\0", 3)},
       ESME_RSUBMITFAIL},
      {"UCS-2 with a lone surrogate",
       {.data_coding = 8, .short_message = std::string("\xd8\x3d", 2)},
       ESME_RSUBMITFAIL},
      {"ASCII above 0x7f", {.data_coding = 1, .short_message = "caf\xe9"}, ESME_RSUBMITFAIL},
      {"GSM above 0x7f", {.short_message = "caf\xe9"}, ESME_RSUBMITFAIL},
      {"binary (data_coding 4)", {.data_coding = 4, .short_message = "\x01\x02"}, ESME_RSUBMITFAIL},
      {"a UDH longer than the message",
       {.esm_class = 0x40, .short_message = "\x09\x00\x03"},
       ESME_RINVESMCLASS},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(c->submit(k.s).first, k.status);
  }
  EXPECT_EQ(db->count("message"), 0);
  EXPECT_EQ(db->count("sends"), 0);
  EXPECT_EQ(written, 0);
  EXPECT_EQ(server->counters().refused, std::size(cases));
}

TEST_F(Smpp, LatinOneForDataCodingZeroWhenTheSettingsSaySo) {
  start([](Config& c) { c.smpp_dcs0_latin1 = true; });
  auto c = bound();
  const auto [status, id] = c->submit(SmppSubmit{.short_message = "caf\xe9 @"});
  ASSERT_EQ(status, ESME_ROK);
  EXPECT_EQ(text_of(id), "café @");
}

TEST_F(Smpp, ADatabaseErrorIsASystemErrorAndWritesNothing) {
  start();
  auto c = bound();
  // The job's first row goes in, the destination's cannot: rolled back.
  db->exec("rename table sends to sends_away");
  EXPECT_EQ(c->submit(SmppSubmit{.short_message = "lost"}).first, ESME_RSYSERR);
  db->exec("rename table sends_away to sends");
  EXPECT_EQ(db->count("message"), 0);
  EXPECT_EQ(db->count("sends"), 0);
  // The bind goes on.
  EXPECT_EQ(c->submit(SmppSubmit{.short_message = "kept"}).first, ESME_ROK);
  EXPECT_EQ(db->count("sends"), 1);
}

// The database drops the server's connections under bound clients: each
// submit that meets a dropped connection is ESME_RSYSERR and writes
// nothing; the others (on connections opened again) are written.
TEST_F(Smpp, LostDatabaseConnectionsAreSystemErrorsAndWriteNothing) {
  start();
  auto c = bound();
  ASSERT_EQ(c->submit({.short_message = "before"}).first, ESME_ROK);
  int ok = 1, failed = 0;
  for (int round = 0; round < 3; ++round) {
    for (const auto& r : db->rows("select id from information_schema.processlist where db='" +
                                  db->name() + "' and id<>connection_id()"))
      db->exec("kill " + *r[0]);
    for (int i = 0; i < 8; ++i) {
      const uint32_t status = c->submit({.short_message = "n"}).first;
      EXPECT_TRUE(status == ESME_ROK || status == ESME_RSYSERR) << status;
      status == ESME_ROK ? ++ok : ++failed;
    }
  }
  EXPECT_GT(failed, 0);
  EXPECT_EQ(db->count("sends"), ok);
  EXPECT_EQ(db->count("message"), ok);
  EXPECT_EQ(c->submit({.short_message = "after"}).first, ESME_ROK);
}

TEST_F(Smpp, QueryAndCancelFollowTheDestinationsRow) {
  start();
  auto c = bound();
  auto other = client();
  ASSERT_EQ(other->bind(BIND_TRANSCEIVER, "other", other_password), ESME_ROK);
  const auto query = [](SmppClient& cl, const std::string& id) {
    query_sm_t q;
    memset(&q, 0, sizeof q);
    q.command_id = QUERY_SM;
    q.sequence_number = cl.next_seq();
    snprintf(reinterpret_cast<char*>(q.message_id), sizeof q.message_id, "%s", id.c_str());
    cl.send(QUERY_SM, &q);
    query_sm_resp_t r;
    memset(&r, 0, sizeof r);
    auto p = cl.read_answer();
    if (!p || p->cmd != QUERY_SM_RESP || p->seq != q.sequence_number) return r;
    smpp::unpack_pdu(QUERY_SM_RESP, &r, reinterpret_cast<const uint8_t*>(p->bytes.data()),
                     static_cast<uint32_t>(p->bytes.size()));
    return r;
  };
  const auto cancel = [](SmppClient& cl, const std::string& id) -> uint32_t {
    cancel_sm_t q;
    memset(&q, 0, sizeof q);
    q.command_id = CANCEL_SM;
    q.sequence_number = cl.next_seq();
    snprintf(reinterpret_cast<char*>(q.message_id), sizeof q.message_id, "%s", id.c_str());
    cl.send(CANCEL_SM, &q);
    auto p = cl.read_answer();
    if (!p || p->cmd != CANCEL_SM_RESP || p->seq != q.sequence_number) return 0xffffffff;
    return p->status;
  };
  const std::string a = c->submit(SmppSubmit{.short_message = "a"}).second;
  const std::string b = c->submit(SmppSubmit{.short_message = "b"}).second;
  const std::string d = c->submit(SmppSubmit{.short_message = "d"}).second;
  const std::string e = c->submit(SmppSubmit{.short_message = "e"}).second;

  query_sm_resp_t r = query(*c, a);
  EXPECT_EQ(r.command_status, ESME_ROK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(r.message_id)), a);
  EXPECT_EQ(r.message_state, smpp::kEnroute);
  // Another account's message is not found; nor is a word.
  EXPECT_EQ(query(*other, a).command_status, ESME_RQUERYFAIL);
  EXPECT_EQ(query(*c, "x1").command_status, ESME_RQUERYFAIL);
  EXPECT_EQ(cancel(*other, a), ESME_RCANCELFAIL);

  EXPECT_EQ(cancel(*c, a), ESME_ROK);
  EXPECT_EQ(db->scalar("select error_no from sends where id=" + a), "410");
  EXPECT_EQ(db->scalar("select s.id from sends s join message m on m.id=s.messageid where "
                       "m.`over`=2"),
            a);
  r = query(*c, a);
  EXPECT_EQ(r.message_state, smpp::kDeleted);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(r.final_date)).size(), 16u);
  EXPECT_EQ(cancel(*c, a), ESME_RCANCELFAIL);

  // A line has it: too late to cancel.
  db->exec("update sends set sending_line=3 where id=" + b);
  EXPECT_EQ(cancel(*c, b), ESME_RCANCELFAIL);
  EXPECT_EQ(query(*c, b).message_state, smpp::kEnroute);
  // Sent and its delivery report in.
  db->exec("update sends set `over`=1,received=1,delivered=from_unixtime(1800000000) where id=" +
           d);
  r = query(*c, d);
  EXPECT_EQ(r.message_state, smpp::kDelivered);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(r.final_date)), "270115080000000+");
  // Failed with the gateway's error number.
  db->exec("update sends set error_no=34 where id=" + e);
  r = query(*c, e);
  EXPECT_EQ(r.message_state, smpp::kUndeliverable);
  EXPECT_EQ(r.error_code, 34);
}

TEST_F(Smpp, ConcatenatedPartsAreJoinedIntoOneDestination) {
  start();
  auto c = bound();
  const auto udh8 = [](int ref, int total, int seq) {
    return std::string("\x05\x00\x03", 3) + static_cast<char>(ref) + static_cast<char>(total) +
           static_cast<char>(seq);
  };
  const auto udh16 = [](int ref, int total, int seq) {
    return std::string("\x06\x08\x04", 3) + static_cast<char>(ref >> 8) +
           static_cast<char>(ref & 0xff) + static_cast<char>(total) + static_cast<char>(seq);
  };
  // Three GSM parts, out of order; the held ones are answered at once.
  auto r3 = c->submit({.esm_class = 0x40, .short_message = udh8(7, 3, 3) + "three."});
  auto r1 = c->submit({.esm_class = 0x40, .short_message = udh8(7, 3, 1) + "one, "});
  EXPECT_EQ(r3.first, ESME_ROK);
  EXPECT_EQ(r1.first, ESME_ROK);
  EXPECT_EQ(r3.second[0], 'p');
  EXPECT_EQ(db->count("sends"), 0);
  // Another set with the same reference to another number stays apart.
  EXPECT_EQ(
      c->submit({.to = "+15550199", .esm_class = 0x40, .short_message = udh8(7, 2, 1) + "apart"})
          .first,
      ESME_ROK);
  auto r2 = c->submit({.esm_class = 0x40, .short_message = udh8(7, 3, 2) + "two, "});
  ASSERT_EQ(r2.first, ESME_ROK);
  EXPECT_EQ(text_of(r2.second), "one, two, three.");
  // A UCS-2 pair cut between two parts, with a 16-bit reference.
  auto u1 = c->submit({.data_coding = 8,
                       .esm_class = 0x40,
                       .short_message = udh16(300, 2, 1) + std::string("\0a\xd8\x3d", 4)});
  auto u2 = c->submit({.data_coding = 8,
                       .esm_class = 0x40,
                       .short_message = udh16(300, 2, 2) + std::string("\xde\x00\0b", 4)});
  ASSERT_EQ(u2.first, ESME_ROK);
  EXPECT_EQ(text_of(u2.second), "a😀b");
  // The sar_ options.
  c->submit({.short_message = "sar ", .sar = std::vector<int>{9, 2, 1}});
  auto s2 = c->submit({.short_message = "parts", .sar = std::vector<int>{9, 2, 2}});
  ASSERT_EQ(s2.first, ESME_ROK);
  EXPECT_EQ(text_of(s2.second), "sar parts");
  EXPECT_EQ(db->count("sends"), 3);
  // A held part's id names the whole text.
  EXPECT_EQ(db->scalar("select sends_id from smpp_part where part_id='" + r3.second + "'"),
            r2.second);
  EXPECT_EQ(db->scalar("select sends_id from smpp_part where part_id='" + u1.second + "'"),
            u2.second);
  // A part sent twice, and a part number past the total.
  c->submit({.esm_class = 0x40, .short_message = udh8(8, 2, 1) + "x"});
  EXPECT_EQ(c->submit({.esm_class = 0x40, .short_message = udh8(8, 2, 1) + "x"}).first,
            ESME_RSUBMITFAIL);
  EXPECT_EQ(c->submit({.esm_class = 0x40, .short_message = udh8(9, 2, 3) + "x"}).first,
            ESME_RINVESMCLASS);
  // Sets still missing a part after 60 s are dropped: nothing written.
  clock.advance(59);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(server->counters().parts_expired, 0u);
  clock.advance(2);
  ASSERT_TRUE(eventually([&] { return server->counters().parts_expired == 2; }));
  EXPECT_EQ(
      c->submit({.to = "+15550199", .esm_class = 0x40, .short_message = udh8(7, 2, 2) + "late"})
          .first,
      ESME_ROK);  // held again, as the first part of a new set
  EXPECT_EQ(db->count("sends"), 3);
}

TEST_F(Smpp, OverTheAccountsRateThrottled) {
  start([](Config& c) { c.smpprate = 3; });
  auto a = bound(BIND_TRANSMITTER), b = bound(BIND_TRANSMITTER);
  // The rate is the account's, over its binds, in one second of the clock.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(a->submit({.short_message = "a"}).first, ESME_ROK);
  EXPECT_EQ(b->submit({.short_message = "b"}).first, ESME_ROK);
  EXPECT_EQ(b->submit({.short_message = "b"}).first, ESME_RTHROTTLED);
  EXPECT_EQ(a->submit({.short_message = "a"}).first, ESME_RTHROTTLED);
  EXPECT_EQ(db->count("sends"), 3);
  EXPECT_EQ(server->counters().throttled, 2u);
  clock.advance(1);
  EXPECT_EQ(b->submit({.short_message = "b"}).first, ESME_ROK);
}

// Many submits without waiting for their answers: every one answered once,
// each with its own destination.
TEST_F(Smpp, PipelinedSubmitsAreAllAnswered) {
  start();
  auto c = bound();
  constexpr int kCount = 300;
  std::set<uint32_t> seqs;
  for (int i = 0; i < kCount; ++i)
    seqs.insert(c->send_submit({.short_message = "n" + std::to_string(i)}));
  std::set<std::string> ids;
  for (int i = 0; i < kCount; ++i) {
    auto r = c->read_answer(10000);
    ASSERT_TRUE(r) << i;
    ASSERT_EQ(r->cmd, SUBMIT_SM_RESP);
    EXPECT_EQ(r->status, ESME_ROK);
    EXPECT_EQ(seqs.erase(r->seq), 1u);
    ids.insert(submit_resp_id(*r));
  }
  EXPECT_EQ(ids.size(), static_cast<size_t>(kCount));
  EXPECT_EQ(db->count("sends"), kCount);
}

// Clients that lie about lengths, never read, or open many connections do
// not keep the server from serving the others.
TEST_F(Smpp, HostileClientsLeaveTheOthersServed) {
  start();
  auto liar = bound();
  std::string head;
  for (uint32_t v : {1000u, static_cast<uint32_t>(SUBMIT_SM), 0u, 1u})
    for (int s = 24; s >= 0; s -= 8) head += static_cast<char>((v >> s) & 0xff);
  liar->send_raw(head + "only a little");  // the rest never comes
  // One that never reads: its answers pile up until the server stops
  // reading from it.
  auto deaf = bound();
  std::string many;
  for (int i = 0; i < 40000; ++i) {
    std::string e;
    for (uint32_t v : {16u, static_cast<uint32_t>(ENQUIRE_LINK), 0u, static_cast<uint32_t>(i + 1)})
      for (int s = 24; s >= 0; s -= 8) e += static_cast<char>((v >> s) & 0xff);
    many += e;
  }
  std::thread flood([&] { deaf->send_raw(many); });
  struct Join {
    std::thread& t;
    std::unique_ptr<SmppClient>& c;
    ~Join() {
      c->shutdown_both();  // ends the flood's send
      t.join();
    }
  } join{flood, deaf};
  // Many connections with bad credentials from one address: each counted,
  // the address logged once a minute.
  ::testing::internal::CaptureStderr();
  std::vector<std::unique_ptr<SmppClient>> crowd;
  for (int i = 0; i < 200; ++i) {
    crowd.push_back(client());
    send_bind(*crowd.back(), "wrong" + std::to_string(i % 10));
  }
  auto good = bound(BIND_TRANSMITTER);
  EXPECT_EQ(good->submit({.short_message = "still served"}).first, ESME_ROK);
  for (auto& c : crowd) EXPECT_TRUE(c->wait_closed());
  EXPECT_EQ(server->counters().bind_failures, 200u);
  clock.advance(61);
  auto late = client();
  EXPECT_EQ(late->bind(BIND_TRANSMITTER, "esme", "wrong"), ESME_RBINDFAIL);
  const std::string log = ::testing::internal::GetCapturedStderr();
  size_t lines = 0;
  for (size_t at = log.find("bind of"); at != std::string::npos; at = log.find("bind of", at + 1))
    ++lines;
  EXPECT_EQ(lines, 2u) << log;
  EXPECT_NE(log.find("(and 199 more refused from there since)"), std::string::npos) << log;
  EXPECT_EQ(good->submit({.short_message = "and again"}).first, ESME_ROK);
}

// 10,000 connections at once, each with a bind that is refused: every one
// answered ESME_RBINDFAIL and closed, counted, the address logged once,
// and a good client served meanwhile.
TEST(SmppApi, TenThousandRefusedBindsAtOnce) {
  TestDb db("smpp_crowd");
  UdpPeer server;
  const int port = free_tcp_port();
  ApiProcess api(db.name(), server.port(), "$smppport='" + std::to_string(port) + "';\n",
                 "serving SMPP");
  const CommandResult k = run_command({build_dir() + "/zovezeri_ctl", "-c", api.settings(), "key",
                                       "add", "esme", "--scope", "smpp"});
  ASSERT_EQ(k.status, 0) << k.err;
  constexpr int kCrowd = 10000;
  std::vector<std::unique_ptr<SmppClient>> crowd;
  for (int i = 0; i < kCrowd; ++i) {
    crowd.push_back(std::make_unique<SmppClient>(port));
    ASSERT_TRUE(crowd.back()->connected()) << i;
    send_bind(*crowd.back(), "guess" + std::to_string(1000 + i % 1000).substr(1));
  }
  SmppClient good(port);
  ASSERT_EQ(good.bind(BIND_TRANSMITTER, "esme", k.out.substr(k.out.find('\n') + 1, 8)), ESME_ROK);
  EXPECT_EQ(good.submit({.short_message = "served"}).first, ESME_ROK);
  int refused = 0;
  for (auto& c : crowd) {
    auto r = c->read(30000);
    if (r && r->cmd == BIND_TRANSMITTER_RESP && r->status == ESME_RBINDFAIL && c->wait_closed())
      ++refused;
  }
  EXPECT_EQ(refused, kCrowd);
  const HttpReply m = http("GET", api.url("/metrics"));
  EXPECT_NE(m.body.find("zovezeri_smpp_bind_failures_total 10000"), std::string::npos) << m.body;
  const std::string log = api.log();
  size_t lines = 0;
  for (size_t at = log.find("bind of"); at != std::string::npos; at = log.find("bind of", at + 1))
    ++lines;
  EXPECT_LE(lines, 2u) << log.substr(0, 2000);
  EXPECT_TRUE(api.running());
  EXPECT_EQ(api.terminate(), 0);
}

// A deliver_sm as the client reads it.
struct Delivered {
  uint32_t seq = 0;
  uint8_t esm_class = 0, data_coding = 0, state = 0;
  std::string source, destination, text, receipted;
};

std::optional<Delivered> read_deliver(SmppClient& c, int ms = 5000) {
  auto p = c.read_answer(ms);
  if (!p || p->cmd != DELIVER_SM) return std::nullopt;
  deliver_sm_t d;
  if (!smpp::unpack_pdu(DELIVER_SM, &d, reinterpret_cast<const uint8_t*>(p->bytes.data()),
                        static_cast<uint32_t>(p->bytes.size())))
    return std::nullopt;
  Delivered out;
  out.seq = p->seq;
  out.esm_class = d.esm_class;
  out.data_coding = d.data_coding;
  out.source = reinterpret_cast<char*>(d.source_addr);
  out.destination = reinterpret_cast<char*>(d.destination_addr);
  out.text.assign(reinterpret_cast<char*>(d.short_message), d.sm_length);
  for (tlv_t* t = d.tlv; t != nullptr; t = t->next) {
    if (t->tag == TLVID_receipted_message_id)
      out.receipted = reinterpret_cast<char*>(t->value.octet);
    if (t->tag == TLVID_message_state) out.state = t->value.val08;
  }
  smpp::free_tlvs(d.tlv);
  return out;
}

void answer(SmppClient& c, const Delivered& d, uint32_t status = ESME_ROK) {
  deliver_sm_resp_t r;
  memset(&r, 0, sizeof r);
  r.command_id = DELIVER_SM_RESP;
  r.command_status = status;
  r.sequence_number = d.seq;
  c.send(DELIVER_SM_RESP, &r);
}

class SmppDeliveries : public Smpp {
 protected:
  void SetUp() override {
    start();
    // The feed's cursors exist: what happens from here on is taken.
    ASSERT_TRUE(eventually([&] { return db->count("event_cursor", "consumer='smpp'") == 2; }));
  }
  // A destination's result as the server writes it: the row, then its
  // outbox row.
  void result(const std::string& id, const std::string& set) {
    db->exec("update sends set " + set + " where id=" + id);
    db->exec(outbox_insert_sql(atoi(id.c_str())));
  }
};

TEST_F(SmppDeliveries, ReceiptsAsTheSubmitsAskedThem) {
  auto c = bound();
  const auto submit = [&](int rd, const char* text) {
    const auto [status, id] =
        c->submit({.registered_delivery = static_cast<uint8_t>(rd), .short_message = text});
    EXPECT_EQ(status, ESME_ROK);
    return id;
  };
  const std::string final_ = submit(1, "a text of more than twenty characters");
  const std::string none = submit(0, "no receipt");
  const std::string failure_only = submit(2, "fails");
  const std::string delivered_only = submit(2, "arrives");
  const std::string intermediate = submit(0x11, "both");
  result(none, "`over`=1,received=1");
  result(delivered_only, "`over`=1,received=1");
  result(final_,
         "`over`=1,received=1,time=from_unixtime(1800000000),"
         "delivered=from_unixtime(1800000060)");
  result(failure_only, "error_no=34");
  result(intermediate, "`over`=1");
  std::map<std::string, Delivered> got;
  for (int i = 0; i < 3; ++i) {
    auto d = read_deliver(*c);
    ASSERT_TRUE(d) << i;
    EXPECT_EQ(d->esm_class, SMPP34_DELIVERY_RECEIPT);
    got[d->receipted] = *d;
    answer(*c, *d);
  }
  EXPECT_FALSE(read_deliver(*c, 500)) << "no receipt unasked";
  ASSERT_EQ(got.count(final_), 1u);
  const Delivered& f = got[final_];
  EXPECT_EQ(f.state, smpp::kDelivered);
  EXPECT_EQ(f.source, "+15550100");  // the number it went to
  EXPECT_EQ(f.destination, "shop");  // the client's source_addr
  EXPECT_EQ(f.text.substr(0, f.text.find(" submit date:")), "id:" + final_ + " sub:001 dlvrd:001");
  EXPECT_NE(f.text.find("done date:2701150801 stat:DELIVRD err:000 text:a text of more than "),
            std::string::npos)
      << f.text;
  EXPECT_EQ(f.text.substr(f.text.find("text:")), "text:a text of more than ");
  ASSERT_EQ(got.count(failure_only), 1u);
  EXPECT_EQ(got[failure_only].state, smpp::kUndeliverable);
  EXPECT_NE(got[failure_only].text.find("stat:UNDELIV err:034"), std::string::npos);
  ASSERT_EQ(got.count(intermediate), 1u);
  EXPECT_EQ(got[intermediate].state, smpp::kEnroute);
  ASSERT_TRUE(eventually([&] { return db->count("smpp_delivery", "state=1") == 3; }));
  // Its delivery report later: the final receipt.
  result(intermediate, "received=1");
  auto d = read_deliver(*c);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->receipted, intermediate);
  EXPECT_EQ(d->state, smpp::kDelivered);
  answer(*c, *d);
  ASSERT_TRUE(eventually([&] { return server->counters().delivered == 4; }));
}

TEST_F(SmppDeliveries, ReceiptsOfAConcatenatedTextNameEveryPart) {
  auto c = bound();
  const std::string udh1("\x05\x00\x03\x01\x02\x01", 6), udh2("\x05\x00\x03\x01\x02\x02", 6);
  const auto p1 =
      c->submit({.esm_class = 0x40, .registered_delivery = 1, .short_message = udh1 + "one "});
  const auto p2 =
      c->submit({.esm_class = 0x40, .registered_delivery = 1, .short_message = udh2 + "two"});
  ASSERT_EQ(p2.first, ESME_ROK);
  result(p2.second, "`over`=1,received=1");
  std::set<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    auto d = read_deliver(*c);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->state, smpp::kDelivered);
    ids.insert(d->receipted);
    answer(*c, *d);
  }
  EXPECT_EQ(ids, (std::set<std::string>{p1.second, p2.second}));
  // A text whose second part never comes: the first part's receipt says
  // UNDELIV after 60 s.
  const std::string udh3("\x05\x00\x03\x02\x02\x01", 6);
  const auto lone =
      c->submit({.esm_class = 0x40, .registered_delivery = 1, .short_message = udh3 + "alone"});
  ASSERT_EQ(lone.first, ESME_ROK);
  EXPECT_FALSE(read_deliver(*c, 300));
  clock.advance(60);
  auto d = read_deliver(*c);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->receipted, lone.second);
  EXPECT_EQ(d->state, smpp::kUndeliverable);
  EXPECT_NE(d->text.find("stat:UNDELIV err:000 text:alone"), std::string::npos) << d->text;
  answer(*c, *d);
  ASSERT_TRUE(eventually([&] { return db->count("smpp_delivery", "state=0") == 0; }));
  EXPECT_EQ(db->count("sends"), 1);
}

TEST_F(SmppDeliveries, ReceivedSmsWaitForABindOfEachMoAccountAndAreKeptUntilAnswered) {
  std::string mo2_password;
  add_key(cfg, "mo2", app::kScopeSmpp | app::kScopeMo, &mo2_password);
  db->exec(
      "insert into mivo (id,name,password,num) values (7,'L7','x','+15559000'),"
      "(8,'L8','x','')");
  // Nobody bound: the SMS waits for each mo account (not for "other").
  db->exec(
      "insert into receive (srcnum,msg,mivoid,mivoname,time) values "
      "('+15550123','hello 😀 it''s me',7,'L7',now())");
  ASSERT_TRUE(eventually([&] { return db->count("smpp_delivery") == 2; }));
  EXPECT_EQ(db->scalar("select group_concat(k.name order by k.name) from smpp_delivery d join "
                       "api_key k on k.id=d.key_id"),
            "esme,mo2");
  ASSERT_TRUE(eventually([&] {
    return server->metrics_text().find("zovezeri_smpp_oldest_waiting_seconds{account=\"mo2\"}") !=
           std::string::npos;
  }));
  // A transmitter gets none; a receiver does: UCS-2 for the emoji.
  auto tx = bound(BIND_TRANSMITTER);
  auto rx = bound(BIND_RECEIVER);
  auto d = read_deliver(*rx);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->esm_class, 0);
  EXPECT_EQ(d->source, "+15550123");
  EXPECT_EQ(d->destination, "+15559000");  // the line's number
  EXPECT_EQ(d->data_coding, smpp::kCodingUcs2);
  EXPECT_EQ(smpp::to_utf8(smpp::kCodingUcs2, d->text), "hello 😀 it's me");
  // An error answer: sent again after the back-off, then taken.
  answer(*rx, *d, ESME_RX_T_APPN);
  ASSERT_TRUE(eventually([&] { return db->count("smpp_delivery", "attempts=1") == 1; }));
  EXPECT_FALSE(read_deliver(*rx, 400));
  clock.advance(5);
  d = read_deliver(*rx);
  ASSERT_TRUE(d);
  answer(*rx, *d);
  ASSERT_TRUE(eventually([&] { return db->count("smpp_delivery", "state=1") == 1; }));
  EXPECT_FALSE(read_deliver(*tx, 300));

  // A long GSM text to a line without a number: two parts with a UDH,
  // the line's name as destination_addr; a bind that never answers has
  // them sent again elsewhere after 60 s.
  const std::string long_text = std::string(150, 'a') + " {brackets} " + std::string(40, 'b');
  db->exec("insert into receive (srcnum,msg,mivoid,mivoname,time) values ('+15550124','" +
           long_text + "',8,'L8',now())");
  std::string joined;
  for (int i = 0; i < 2; ++i) {
    d = read_deliver(*rx);
    ASSERT_TRUE(d) << i;
    EXPECT_EQ(d->esm_class, SMPP34_UDHI_IND);
    EXPECT_EQ(d->destination, "L8");
    EXPECT_EQ(d->data_coding, smpp::kCodingGsm);
    ASSERT_GE(d->text.size(), 6u);
    EXPECT_EQ(d->text[5], static_cast<char>(i + 1));
    joined += d->text.substr(6);  // not answered
  }
  EXPECT_EQ(smpp::to_utf8(smpp::kCodingGsm, joined), long_text);
  auto second = bound(BIND_RECEIVER);
  clock.advance(61);
  ASSERT_TRUE(eventually([&] { return server->counters().deliver_retries == 2; }));
  clock.advance(10);  // the back-off passed
  std::vector<Delivered> parts;
  for (auto* cl : {rx.get(), second.get()}) {
    while (auto p = read_deliver(*cl, 1000)) {
      if (p->destination == "L8") parts.push_back(*p);
      answer(*cl, *p);
    }
  }
  EXPECT_GE(parts.size(), 2u);

  // A restart of the server: mo2's SMS still waits, and reaches its bind.
  server->stop();
  loop.join();
  server.reset();
  server = std::make_unique<smpp::Server>(cfg, clock);
  std::string why;
  ASSERT_TRUE(server->bind(&why)) << why;
  loop = std::thread([this] { server->serve(); });
  SmppClient mo2(server->port());
  ASSERT_EQ(mo2.bind(BIND_TRANSCEIVER, "mo2", mo2_password), ESME_ROK);
  std::set<std::string> texts;
  while (auto p = read_deliver(mo2, 1500)) {
    texts.insert(p->source);
    answer(mo2, *p);
  }
  EXPECT_EQ(texts, (std::set<std::string>{"+15550123", "+15550124"}));
  ASSERT_TRUE(eventually([&] { return db->count("smpp_delivery", "state=0") == 0; }));
}

// zovezeri-api with $smppport: an SMPP client's submit is written and the
// server is told "CRON2", the counters are on the metrics page.
TEST(SmppApi, ZovezeriApiServesSmppBesideHttp) {
  TestDb db("smpp_api");
  UdpPeer server;  // the one server instance
  const int port = free_tcp_port();
  ApiProcess api(db.name(), server.port(), "$smppport='" + std::to_string(port) + "';\n",
                 "serving SMPP");
  ASSERT_NE(api.log().find("serving SMPP on 127.0.0.1:" + std::to_string(port)), std::string::npos)
      << api.log();
  const CommandResult k = run_command({build_dir() + "/zovezeri_ctl", "-c", api.settings(), "key",
                                       "add", "esme", "--scope", "smpp"});
  ASSERT_EQ(k.status, 0) << k.err;
  const std::string password = k.out.substr(k.out.find('\n') + 1, 8);
  SmppClient c(port);
  ASSERT_EQ(c.bind(BIND_TRANSCEIVER, "esme", password), ESME_ROK) << api.log();
  const auto [status, id] = c.submit({.short_message = "via SMPP"});
  ASSERT_EQ(status, ESME_ROK) << api.log();
  EXPECT_EQ(
      db.scalar("select m.msg from message m join sends s on s.messageid=m.id where s.id=" + id),
      "via SMPP");
  const auto told = server.recv(3000);
  ASSERT_TRUE(told);
  EXPECT_EQ(*told, "CRON2");
  const HttpReply m = http("GET", api.url("/metrics"));
  EXPECT_NE(m.body.find("zovezeri_smpp_submits_total 1"), std::string::npos) << m.body;
  EXPECT_NE(m.body.find("zovezeri_smpp_binds 1"), std::string::npos) << m.body;
  EXPECT_EQ(api.terminate(), 0) << api.log();
}

// The whole way with real processes: a submit_sm goes out on a fleet_sim
// line, the line's delivery report comes back as a receipt; texts in the
// four codings and a concatenated one reach the line whole.
TEST(SmppEndToEnd, SubmitGoesOutOnALineAndItsReceiptComesBack) {
  SmppFleet f("smpp_e2e");
  ASSERT_NO_FATAL_FAILURE(f.start(2, 120, "esme", "smpp"));
  SmppClient c(f.smpp_port);
  ASSERT_EQ(c.bind(BIND_TRANSCEIVER, "esme", f.password), ESME_ROK)
      << f.api->log();
  struct Case {
    SmppSubmit s;
    std::string text;
  } cases[] = {
      {{.registered_delivery = 1, .short_message = std::string("\x00\x1b\x65 ok", 6)}, "@€ ok"},
      {{.data_coding = 1, .registered_delivery = 1, .short_message = "ascii"}, "ascii"},
      {{.data_coding = 3,
        .registered_delivery = 1,
        .short_message = "Gr\xfc\xdf"
                         "e"},
       "Grüße"},
      {{.data_coding = 8,
        .registered_delivery = 1,
        .short_message = std::string("\xd8\x3d\xde\x00", 4)},
       "😀"},
  };
  std::map<std::string, std::string> want;  // message_id -> text
  for (const Case& k : cases) {
    const auto [status, id] = c.submit(k.s);
    ASSERT_EQ(status, ESME_ROK);
    want[id] = k.text;
  }
  const std::string a(150, 'a'), b(150, 'b'), z(20, 'z');
  std::string last;
  for (int part = 1; part <= 3; ++part) {
    const std::string udh = {5, 0, 3, 42, 3, static_cast<char>(part)};
    const auto [status, id] = c.submit({.esm_class = 0x40,
                                        .registered_delivery = 1,
                                        .short_message = udh + (part == 1   ? a
                                                                : part == 2 ? b
                                                                            : z)});
    ASSERT_EQ(status, ESME_ROK);
    last = id;
  }
  want[last] = a + b + z;
  // The receipts: one per message id (the concatenated text's three).
  std::set<std::string> receipted;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (receipted.size() < want.size() + 2 && std::chrono::steady_clock::now() < deadline) {
    auto d = read_deliver(c, 2000);
    if (!d) continue;
    EXPECT_EQ(d->state, smpp::kDelivered) << d->text;
    EXPECT_NE(d->text.find("stat:DELIVRD"), std::string::npos) << d->text;
    receipted.insert(d->receipted);
    answer(c, *d);
  }
  for (const auto& [id, text] : want) {
    EXPECT_EQ(receipted.count(id), 1u) << id << "\n" << f.fleet->summary() << f.api->log();
    // What the line was given, byte for byte.
    EXPECT_EQ(f.db.scalar("select hex(m.msg) from message m join sends s on s.messageid=m.id "
                        "where s.id=" +
                        id + " and s.`over`=1 and s.received=1"),
              f.db.scalar("select hex('" + f.db.esc(text) + "')"));
  }
  EXPECT_EQ(receipted.size(), want.size() + 2);
  EXPECT_EQ(f.api->terminate(), 0) << f.api->log();
}

}  // namespace
}  // namespace zovezeri::testing
