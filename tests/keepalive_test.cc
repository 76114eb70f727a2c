// Keepalives, STATE reports and the silence check, driven over a real UDP
// socket by simulated gateway lines, with the rows checked in MariaDB.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>

#include "core/metrics.h"
#include "lines/background_cmd.h"
#include "store/log.h"
#include "lines/registry.h"
#include "support/gateway_line.h"
#include "support/worker_harness.h"

namespace zovezeri::testing {
namespace {

using Columns = std::map<std::string, std::string>;

// A fresh worker and database per test, with three lines:
// 1 L1/p1, 2 L2/p2, 3 L3/p3. The switch is set by `switch_on`.
class KeepaliveTest : public ::testing::Test {
 protected:
  void start(int switch_on = 0) {
    h.reset();  // its database goes before the next one takes the name
    h = std::make_unique<WorkerHarness>("keepalive");
    h->db.exec("insert into mivo (id,name,password,provider,group_id) values "
               "(1,'L1','p1',1,0),(2,'L2','p2',1,0),(3,'L3','p3',2,5)");
    h->db.exec("insert into `system` (disable_status) values (" + std::to_string(switch_on) + ")");
    h->start();
  }
  void TearDown() override { h.reset(); }

  Worker& w() { return *h->worker; }
  ka_line* line(int id) { return w().registry.find_by_id(id); }
  std::unique_ptr<GatewayLine> gateway(const std::string& name, const std::string& pw) {
    return std::make_unique<GatewayLine>(h->port(), name, pw);
  }
  // Sends the line's next keepalive, runs one pass, returns the first reply.
  std::string keepalive(GatewayLine& g) {
    return h->roundtrip(g.keepalive_text(), &g.peer()).value_or("<none>");
  }
  std::string keepalive(GatewayLine& g, const std::string& text) {
    return h->roundtrip(text, &g.peer()).value_or("<none>");
  }
  Columns row(int id, std::initializer_list<const char*> cols) {
    std::string sql = "select ";
    for (const char* c : cols) sql += std::string(sql == "select " ? "" : ",") + "`" + c + "`";
    auto r = h->db.rows(sql + " from mivo where id=" + std::to_string(id));
    Columns out;
    if (r.empty()) return out;
    size_t i = 0;
    for (const char* c : cols) out[c] = r[0][i++].value_or("NULL");
    return out;
  }
  // Every column of every row, to show that a keepalive touched no other row.
  std::vector<Row> snapshot(const std::string& where) {
    return h->db.rows("select * from mivo where " + where + " order by id");
  }

  std::unique_ptr<WorkerHarness> h;
};

// Counts the statements of the keepalive's full path; refuses the update
// while `fail_update` is set.
struct KeepaliveStatements {
  explicit KeepaliveStatements(Worker& w) : w_(w) {
    w.db.fail_hook = [this](const char* sql) {
      const bool update = strncmp(sql, "update mivo set host=", 21) == 0;
      if (update || strncmp(sql, "select imsi", 11) == 0) ++count;
      return update && fail_update;
    };
  }
  ~KeepaliveStatements() { w_.db.fail_hook = nullptr; }
  int take() { return std::exchange(count, 0); }
  Worker& w_;
  int count = 0;
  bool fail_update = false;
};

TEST(ParseKeepalive, FieldsByPositionWithinTheirLimits) {
  const std::string long63(63, 'n');
  const std::string long127(127, 'i');
  struct Case {
    std::string text;
    Keepalive want;
  };
  auto ka = [](auto fill) {
    Keepalive k;
    fill(k);
    return k;
  };
  const Case cases[] = {
      {"req:12;id:L1;pass:p1;num:555;signal:-7;gsm_status:LOGIN;voip_status:REG;"
       "voip_state:IDLE;remain_time:30;imei:IM;imsi:IS;iccid:IC;pro:Tel Co;x;disable_status:1;",
       ka([](Keepalive& k) {
         k.seq = 12;
         strcpy(k.id, "L1");
         strcpy(k.pass, "p1");
         strcpy(k.num, "555");
         k.signal = -7;
         strcpy(k.gsm_status, "LOGIN");
         strcpy(k.voip_status, "REG");
         strcpy(k.voip_state, "IDLE");
         k.remain_time = 30;
         strcpy(k.imei, "IM");
         strcpy(k.imsi, "IS");
         strcpy(k.iccid, "IC");
         strcpy(k.pro, "Tel Co");
         k.disable_status = 1;
       })},
      // One semicolon: only the number.
      {"req:7;", ka([](Keepalive& k) { k.seq = 7; })},
      // No semicolon at all: nothing is read.
      {"req:7", Keepalive{}},
      // Misplaced fields keep their defaults; the rest is read where it stands.
      {"req:3;pass:p1;id:L1;num:9;",
       ka([](Keepalive& k) {
         k.seq = 3;
         strcpy(k.num, "9");
       })},
      // Ends with the carrier: no switch reported.
      {"req:1;id:a;pass:b;num:;signal:;gsm_status:;voip_status:;voip_state:;remain_time:;"
       "imei:;imsi:;iccid:;pro:P;",
       ka([](Keepalive& k) {
         k.seq = 1;
         strcpy(k.id, "a");
         strcpy(k.pass, "b");
         strcpy(k.pro, "P");
       })},
      // Over-long values are cut at each field's limit.
      {"req:1;id:" + long63 + "XX;pass:" + long63 + "Y;num:" + std::string(40, '5') +
           ";signal:99999999999;gsm_status:;voip_status:;voip_state:;remain_time:-99999999999;imei:" +
           long127 + "Z;",
       ka([&](Keepalive& k) {
         k.seq = 1;
         strcpy(k.id, long63.c_str());
         strcpy(k.pass, long63.c_str());
         strcpy(k.num, std::string(31, '5').c_str());
         k.signal = INT32_MAX;
         k.remain_time = INT32_MIN;
         strcpy(k.imei, long127.c_str());
       })},
      // Numbers read as a scan would: blanks and a sign first, digits up to
      // the first other character; no digits keeps the default.
      {"req: +4x;id:a;pass:b;num:1;signal:\t12dB;gsm_status:G;voip_status:V;voip_state:S;"
       "remain_time:none;",
       ka([](Keepalive& k) {
         k.seq = 4;
         strcpy(k.id, "a");
         strcpy(k.pass, "b");
         strcpy(k.num, "1");
         k.signal = 12;
         strcpy(k.gsm_status, "G");
         strcpy(k.voip_status, "V");
         strcpy(k.voip_state, "S");
       })},
      // A cut never splits a character: a name whose 63rd byte starts a
      // two-byte character keeps 62 bytes.
      {"req:9;id:" + std::string(62, 'n') + "\xc3\xa9;pass:p;", ka([](Keepalive& k) {
         k.seq = 9;
         strcpy(k.id, std::string(62, 'n').c_str());
         strcpy(k.pass, "p");
       })},
      // The datagram is a text: a zero byte ends it.
      {std::string("req:2;id:L1;pass:p1\0;num:5;", 27), ka([](Keepalive& k) {
         k.seq = 2;
         strcpy(k.id, "L1");
       })},
  };
  for (const Case& c : cases) {
    const Keepalive k = parse_keepalive(c.text.c_str());
    const Keepalive& e = c.want;
    SCOPED_TRACE(c.text.substr(0, 80));
    EXPECT_EQ(k.seq, e.seq);
    EXPECT_STREQ(k.id, e.id);
    EXPECT_STREQ(k.pass, e.pass);
    EXPECT_STREQ(k.num, e.num);
    EXPECT_EQ(k.signal, e.signal);
    EXPECT_STREQ(k.gsm_status, e.gsm_status);
    EXPECT_STREQ(k.voip_status, e.voip_status);
    EXPECT_STREQ(k.voip_state, e.voip_state);
    EXPECT_EQ(k.remain_time, e.remain_time);
    EXPECT_STREQ(k.imei, e.imei);
    EXPECT_STREQ(k.imsi, e.imsi);
    EXPECT_STREQ(k.iccid, e.iccid);
    EXPECT_STREQ(k.pro, e.pro);
    EXPECT_EQ(k.disable_status, e.disable_status);
  }
}

TEST_F(KeepaliveTest, RepliesByCredentials) {
  start();
  auto g = gateway("L1", "p1");
  const std::string full = ";num:1;signal:1;gsm_status:LOGIN;";
  struct Case {
    std::string text;
    const char* reply;
  } cases[] = {
      {"req:1;id:L1;pass:p1" + full, "reg:1;status:200;v:1;"},
      {"req:2;id:L1;pass:p2" + full, "reg:2;status:404;v:1;"},
      {"req:3;id:l1;pass:p1" + full, "reg:3;status:404;v:1;"},  // case-sensitive
      {"req:4;id:L1;pass:p1x" + full, "reg:4;status:404;v:1;"},
      {"req:5;id:L1;pass:p1" + std::string(70, 'x') + ";", "reg:5;status:404;v:1;"},
      {"req:6;pass:p1;id:L1;", "reg:6;status:404;v:1;"},  // out of order
      {"req:7;", "reg:7;status:404;v:1;"},
      {"req:8", "reg:0;status:404;v:1;"},
      {"req" + std::string(3497, 'x'), "reg:0;status:404;v:1;"},
      {std::string("req:9;id:L1;pass:p1\0;num:;", 26), "reg:9;status:404;v:1;"},
      // "request" starts with the keyword; its number field is not "req:".
      {"request:4;id:L1;pass:p1;", "reg:0;status:200;v:1;"},
  };
  // One a second: answers about unknown lines are few a second per address.
  for (const Case& c : cases) {
    EXPECT_EQ(keepalive(*g, c.text), c.reply) << c.text.substr(0, 60);
    h->clock.advance(1);
  }

  // A line with an empty name and password takes the keepalives that carry
  // none, once the registry knows it.
  h->db.exec("insert into mivo (id,name,password) values (4,'','')");
  h->roundtrip("mivo");
  EXPECT_EQ(keepalive(*g, "req:7;"), "reg:7;status:200;v:1;");
  EXPECT_EQ(line(4)->port, g->port());
}

TEST_F(KeepaliveTest, FullKeepaliveMirrorsTheLineIntoItsRow) {
  start();
  const auto other_rows = snapshot("id<>1");
  auto g = gateway("L1", "p1");
  g->ka.num = "5551234";
  g->ka.signal = 23;
  g->ka.remain_time = 30;
  const int32_t now = h->clock.now();
  EXPECT_EQ(keepalive(*g), "reg:1;status:200;v:1;");

  EXPECT_EQ(row(1, {"host", "port", "alive", "num", "signal", "gsm_status", "voip_status",
                    "voip_state", "keepalive_time_t", "imei", "imsi", "iccid", "carrier",
                    "remain_time", "gsm_login_time_t"}),
            (Columns{{"host", "127.0.0.1"},
                     {"port", std::to_string(g->port())},
                     {"alive", "1"},
                     {"num", "5551234"},
                     {"signal", "23"},
                     {"gsm_status", "LOGIN"},
                     {"voip_status", "REGISTERED"},
                     {"voip_state", "IDLE"},
                     {"keepalive_time_t", std::to_string(now)},
                     {"imei", g->ka.imei},
                     {"imsi", g->ka.imsi},
                     {"iccid", g->ka.iccid},
                     {"carrier", "Carrier"},
                     {"remain_time", "30"},
                     {"gsm_login_time_t", std::to_string(now)}}));
  EXPECT_EQ(h->db.count("mivo", "id=1 and keepalive_time is not null and gsm_login_time is not null"),
            1);
  EXPECT_EQ(snapshot("id<>1"), other_rows);

  ka_line* l = line(1);
  EXPECT_TRUE(l->alive);
  EXPECT_TRUE(l->login);
  EXPECT_EQ(l->keepalive_time, now);
  EXPECT_EQ(l->gsm_login_time, now);
  EXPECT_EQ(l->remain_time, 30);
  EXPECT_STREQ(l->num, "5551234");
  EXPECT_STREQ(l->host, "127.0.0.1");
  EXPECT_EQ(l->port, g->port());

  // A keepalive with only its credentials: defaults go to the row, the
  // remaining time and the login time stay as they were.
  h->clock.advance(10);
  EXPECT_EQ(keepalive(*g, "req:2;id:L1;pass:p1;"), "reg:2;status:200;v:1;");
  EXPECT_EQ(row(1, {"alive", "num", "signal", "gsm_status", "imsi", "remain_time",
                    "gsm_login_time_t", "keepalive_time_t"}),
            (Columns{{"alive", "1"},
                     {"num", ""},
                     {"signal", "0"},
                     {"gsm_status", ""},
                     {"imsi", ""},
                     {"remain_time", "30"},
                     {"gsm_login_time_t", std::to_string(now)},
                     {"keepalive_time_t", std::to_string(now + 10)}}));
  EXPECT_FALSE(l->login);
}

TEST_F(KeepaliveTest, HostileTextsAreStoredExactlyAndTouchNoOtherRow) {
  start();
  const std::string name = "q'l\\ine\"";
  h->db.exec("insert into mivo (id,name,password) values (9,'" + h->db.esc(name) + "','pw''\\\\')");
  h->roundtrip("mivo");
  const auto other_rows = snapshot("id<>9");

  GatewayLine g(h->port(), name, "pw'\\");
  g.ka.num = "1', alive=7, name='L2";
  g.ka.gsm_status = "LOGIN' or '1'='1";
  g.ka.voip_status = "\\";
  g.ka.voip_state = "x\\'), drop table mivo --";
  g.ka.imei = "%s%s%n";
  g.ka.imsi = "'";
  g.ka.iccid = "\"\\\"";
  g.ka.pro = "Tel'Co\\";
  EXPECT_EQ(keepalive(g), "reg:1;status:200;v:1;");
  EXPECT_EQ(row(9, {"name", "num", "gsm_status", "voip_status", "voip_state", "imei", "imsi",
                    "iccid", "carrier", "alive"}),
            (Columns{{"name", name},
                     {"num", g.ka.num},
                     {"gsm_status", g.ka.gsm_status},
                     {"voip_status", g.ka.voip_status},
                     {"voip_state", g.ka.voip_state},
                     {"imei", g.ka.imei},
                     {"imsi", g.ka.imsi},
                     {"iccid", g.ka.iccid},
                     {"carrier", g.ka.pro},
                     {"alive", "1"}}));
  EXPECT_EQ(snapshot("id<>9"), other_rows);

  // The same texts in a STATE report.
  g.send(g.report_text("STATE", "gsm_remain_state:it's\\"));
  h->pass();
  EXPECT_EQ(row(9, {"voip_state"})["voip_state"], "it's\\");
  EXPECT_EQ(snapshot("id<>9"), other_rows);
}

TEST_F(KeepaliveTest, LineDeletedFromTheTableAfterLoadGets304) {
  start(1);
  auto g = gateway("L2", "p2");
  h->db.exec("delete from mivo where id=2");
  const int32_t now = h->clock.now();
  EXPECT_EQ(keepalive(*g), "reg:1;status:304;v:1;");
  ka_line* l = line(2);
  EXPECT_TRUE(l->alive);  // the in-memory state is taken before the row is looked for
  EXPECT_EQ(l->keepalive_time, now);
  EXPECT_EQ(l->addrlen, 0u);  // but not the address

  // While status reports are off, a line without a row is still not told it
  // was accepted: its keepalives keep taking the full path.
  h->clock.advance(20);
  EXPECT_EQ(keepalive(*g), "reg:2;status:304;v:1;");

  // A reload keeps the record with its last name and password.
  h->roundtrip("mivo");
  EXPECT_EQ(line(2), l);
  EXPECT_EQ(l->name, "L2");
  EXPECT_EQ(keepalive(*g), "reg:3;status:304;v:1;");

  // The row back under the same name: accepted again.
  h->db.exec("insert into mivo (id,name,password) values (7,'L2','other')");
  EXPECT_EQ(keepalive(*g), "reg:4;status:200;v:1;");
  EXPECT_EQ(row(7, {"alive"})["alive"], "1");
}

TEST_F(KeepaliveTest, LogoutEmptiesTheNumberInTheTableOnly) {
  start();
  auto g = gateway("L1", "p1");
  g->ka.num = "555";
  const int32_t login_at = h->clock.now();
  keepalive(*g);
  line(1)->gsm_logout_reported = true;
  EXPECT_EQ(row(1, {"num"})["num"], "555");

  h->clock.advance(20);
  g->ka.gsm_status = "LOGOUT";
  EXPECT_EQ(keepalive(*g), "reg:2;status:200;v:1;");
  EXPECT_EQ(row(1, {"num", "gsm_status", "alive", "gsm_login_time_t"}),
            (Columns{{"num", ""},
                     {"gsm_status", "LOGOUT"},
                     {"alive", "1"},
                     {"gsm_login_time_t", std::to_string(login_at)}}));
  ka_line* l = line(1);
  EXPECT_STREQ(l->num, "555");
  EXPECT_FALSE(l->login);
  EXPECT_EQ(l->gsm_login_time, login_at);
  EXPECT_TRUE(l->gsm_logout_reported);  // only a LOGIN clears it

  // Any other status than LOGOUT keeps the number.
  g->ka.gsm_status = "SEARCHING";
  keepalive(*g);
  EXPECT_EQ(row(1, {"num"})["num"], "555");
  g->ka.gsm_status = "LOGIN";
  keepalive(*g);
  EXPECT_FALSE(l->gsm_logout_reported);
}

TEST_F(KeepaliveTest, ImsiChangeGivesNumberDiscoveryNewAttempts) {
  start();
  auto g = gateway("L1", "p1");
  struct Case {
    const char* stored;  // nullptr: NULL
    const char* reported;
    bool reset;
  } cases[] = {
      {nullptr, "310150123456789", true},
      {"310150123456789", "310150123456789", false},
      {"310150123456789", "310150123456780", true},
      {"310150123456789", "", true},
      {"ABC", "abc", true},
      {"", "", false},
  };
  for (const Case& c : cases) {
    h->db.exec(std::string("update mivo set auto_num_c=4, imsi=") +
               (c.stored ? "'" + std::string(c.stored) + "'" : "NULL") + " where id=1");
    g->ka.imsi = c.reported;
    EXPECT_NE(keepalive(*g).find("status:200"), std::string::npos);
    EXPECT_EQ(row(1, {"auto_num_c"})["auto_num_c"], c.reset ? "0" : "4")
        << (c.stored ? c.stored : "NULL") << " -> " << c.reported;
    EXPECT_EQ(row(1, {"imsi"})["imsi"], c.reported);
  }
  // Only the line's own row.
  h->db.exec("update mivo set auto_num_c=4");
  h->db.exec("update mivo set imsi='x' where id=1");
  keepalive(*g);
  EXPECT_EQ(h->db.count("mivo", "auto_num_c=4"), 2);
}

TEST_F(KeepaliveTest, RemainingTimeAndReportedFlags) {
  start();
  auto g = gateway("L1", "p1");
  struct Case {
    std::optional<int> reported;
    bool cleared;
    int remain_after;
  } cases[] = {
      {5, true, 5},   {0, false, 0},     {-1, true, -1},
      {-3, false, -3}, {std::nullopt, false, -3},
  };
  ka_line* l = line(1);
  EXPECT_EQ(l->remain_time, -1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reported ? std::to_string(*c.reported) : "none");
    g->ka.remain_time = c.reported;
    l->remain_out_reported = true;
    l->reg_logout_reported = true;
    keepalive(*g);
    EXPECT_EQ(l->remain_time, c.remain_after);
    EXPECT_EQ(row(1, {"remain_time"})["remain_time"], std::to_string(c.remain_after));
    EXPECT_EQ(l->remain_out_reported, !c.cleared);
    EXPECT_FALSE(l->reg_logout_reported);  // every full keepalive clears it
  }
}

TEST_F(KeepaliveTest, LaterDatagramsGoWhereTheLastKeepaliveCameFrom) {
  start();
  auto first = gateway("L1", "p1");
  auto moved = gateway("L1", "p1");
  keepalive(*first);
  EXPECT_EQ(keepalive(*moved), "reg:1;status:200;v:1;");
  EXPECT_EQ(line(1)->port, moved->port());
  EXPECT_EQ(row(1, {"port"})["port"], std::to_string(moved->port()));

  ASSERT_EQ(background_cmd_calloc(w(), 1, "disable_sim", nullptr, 0), 0);
  EXPECT_TRUE(first->collect(50).empty());
  auto got = moved->collect();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].rfind("disable_sim ", 0), 0u);
}

TEST_F(KeepaliveTest, NearerTheHeadTakesTheKeepalivesOfSharedCredentials) {
  start();
  // Rows load in id order, each at the head: 6 ends nearer the head than 5.
  h->db.exec("insert into mivo (id,name,password) values (5,'dup','pw'),(6,'dup','pw')");
  h->roundtrip("mivo");
  auto g = gateway("dup", "pw");
  EXPECT_EQ(keepalive(*g), "reg:1;status:200;v:1;");
  EXPECT_EQ(line(6)->port, g->port());
  EXPECT_EQ(line(5)->addrlen, 0u);

  // A record made by a later load is nearer the head whatever its number.
  h->db.exec("insert into mivo (id,name,password) values (4,'dup','pw')");
  h->roundtrip("mivo");
  EXPECT_EQ(w().registry.kahead->id, 4);
  keepalive(*g);
  EXPECT_EQ(line(4)->port, g->port());

  // Renamed away, the next one in the list takes over.
  h->db.exec("update mivo set name='solo' where id=4");
  h->roundtrip("mivo");
  auto g2 = gateway("dup", "pw");
  keepalive(*g2);
  EXPECT_EQ(line(6)->port, g2->port());
  EXPECT_EQ(line(4)->port, g->port());
}

// ---- the status-report switch ----

TEST_F(KeepaliveTest, SwitchOnSkipsTheDatabaseUnlessTheLoginStateChanges) {
  start(1);
  auto g = gateway("L1", "p1");
  KeepaliveStatements stmts(w());
  const int32_t t0 = h->clock.now();
  EXPECT_EQ(keepalive(*g), "reg:1;status:200;v:1;");
  EXPECT_EQ(stmts.take(), 2);

  // Every 20 s up to 119 s after the last full keepalive: answered, no
  // statement, nothing kept, not even the address of another sender.
  auto elsewhere = gateway("L1", "p1");
  for (int t = 20; t <= 119; t += 20) {
    h->clock.set(t0 + t);
    const std::string reply = keepalive(*elsewhere);
    EXPECT_EQ(reply, "reg:" + std::to_string(elsewhere->seq) + ";status:200;v:1;");
  }
  h->clock.set(t0 + 119);
  keepalive(*g);
  EXPECT_EQ(stmts.take(), 0);
  EXPECT_EQ(line(1)->keepalive_time, t0);
  EXPECT_EQ(line(1)->port, g->port());

  h->clock.set(t0 + 120);
  keepalive(*g);
  EXPECT_EQ(stmts.take(), 2);
  EXPECT_EQ(row(1, {"keepalive_time_t"})["keepalive_time_t"], std::to_string(t0 + 120));

  // A change of the login state goes through at once, either way.
  h->clock.set(t0 + 125);
  g->ka.gsm_status = "LOGOUT";
  keepalive(*g);
  EXPECT_EQ(stmts.take(), 2);
  EXPECT_EQ(row(1, {"gsm_status"})["gsm_status"], "LOGOUT");
  h->clock.set(t0 + 130);
  keepalive(*g);  // still out: quick
  g->ka.gsm_status = "LOGIN";
  keepalive(*g);
  EXPECT_EQ(stmts.take(), 2);

  // A registry load resets every row to offline; the next keepalive puts
  // the line back at once instead of leaving it offline for two minutes.
  h->roundtrip("mivo");
  EXPECT_EQ(row(1, {"alive"})["alive"], "0");
  h->clock.advance(5);
  keepalive(*g);
  EXPECT_EQ(stmts.take(), 2);
  EXPECT_EQ(row(1, {"alive"})["alive"], "1");
  keepalive(*g);
  EXPECT_EQ(stmts.take(), 0);

  // An update the database refused is tried again by the next keepalive.
  h->clock.advance(5);
  stmts.fail_update = true;
  g->ka.gsm_status = "LOGOUT";
  keepalive(*g);
  EXPECT_EQ(stmts.take(), 2);
  EXPECT_EQ(row(1, {"gsm_status"})["gsm_status"], "LOGIN");
  stmts.fail_update = false;
  keepalive(*g);
  EXPECT_EQ(stmts.take(), 2);
  EXPECT_EQ(row(1, {"gsm_status"})["gsm_status"], "LOGOUT");
  keepalive(*g);
  EXPECT_EQ(stmts.take(), 0);
  g->ka.gsm_status = "LOGIN";

  // Without a `system` row the switch keeps its value.
  h->db.exec("delete from `system`");
  h->roundtrip("SYSTEM_SAVE");
  EXPECT_EQ(w().disable_status, 1);

  // Switched off: every keepalive is processed.
  h->db.exec("insert into `system` (disable_status) values (0)");
  h->roundtrip("SYSTEM_SAVE");
  EXPECT_EQ(w().disable_status, 0);
  keepalive(*g);
  keepalive(*g);
  EXPECT_EQ(stmts.take(), 4);
}

TEST_F(KeepaliveTest, StateIsRefusedWhileTheSwitchIsOn) {
  start(1);
  auto g = gateway("L1", "p1");
  g->ka.voip_state = "IDLE";
  keepalive(*g);
  g->collect(20);

  g->send("STATE:5;id:L1;password:p1;gsm_remain_state:BUSY");
  h->pass();
  auto got = g->collect();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], "STATE 5 OK");
  EXPECT_EQ(got[1], "status_flag " + std::to_string(*GatewayLine::send_id_of(got[1])) + " 0 p1");
  EXPECT_EQ(got[2], "STATE 5 DISABLE");
  EXPECT_EQ(row(1, {"voip_state"})["voip_state"], "IDLE");

  h->db.exec("update `system` set disable_status=0");
  h->roundtrip("SYSTEM_SAVE");
  struct Case {
    const char* text;
    const char* state;  // voip_state afterwards
  } cases[] = {
      {"STATE:6;id:L1;password:p1;gsm_remain_state:BUSY now", "BUSY"},
      {"STATE:7;id:L1;password:wrong;gsm_remain_state:RING", "BUSY"},
      {"STATE:8;id:L1;password:p1;gsm_remain_state:\tRING\n", "RING"},
      {"STATE:9;id:L1;password:p1", ""},  // no state text: written empty
  };
  for (const Case& c : cases) {
    g->send(c.text);
    h->pass();
    got = g->collect();
    ASSERT_EQ(got.size(), 1u) << c.text;
    EXPECT_EQ(got[0].substr(got[0].size() - 3), " OK") << c.text;
    EXPECT_EQ(row(1, {"voip_state"})["voip_state"], c.state) << c.text;
  }
}

TEST_F(KeepaliveTest, GatewayReportingTheOtherSwitchValueIsToldTheServersOne) {
  struct Case {
    int server;
    std::optional<int> reported;
    const char* arg;  // nullptr: no command
  } cases[] = {
      {1, 0, "0"}, {1, 1, nullptr}, {1, std::nullopt, nullptr},
      {0, 1, "1"}, {0, 0, nullptr}, {0, std::nullopt, nullptr},
  };
  for (const Case& c : cases) {
    start(c.server);
    SCOPED_TRACE(std::to_string(c.server) + " vs " +
                 (c.reported ? std::to_string(*c.reported) : "none"));
    // The very first keepalive of the line: the command must reach it.
    auto g = gateway("L3", "p3");
    g->ka.disable_status = c.reported;
    h->deliver(g->keepalive_text(), &g->peer());
    auto got = g->collect(c.arg ? 300 : 50);
    std::vector<std::string> commands;
    std::copy_if(got.begin(), got.end(), std::back_inserter(commands),
                 GatewayLine::is_background_cmd);
    if (c.arg == nullptr) {
      EXPECT_TRUE(commands.empty());
      EXPECT_TRUE(w().background.empty());
      continue;
    }
    ASSERT_EQ(commands.size(), 1u);
    const int id = *GatewayLine::send_id_of(commands[0]);
    EXPECT_EQ(commands[0], "status_flag " + std::to_string(id) + " " + c.arg + " p3");
    ASSERT_EQ(w().background.size(), 1u);
    EXPECT_EQ(w().background.front().tries_left, 2);
  }
}

// ---- silence ----

TEST_F(KeepaliveTest, SilentLinesGoOfflineInTheTableAndInMemory) {
  struct Case {
    int switch_on;
    int silent_for;
    bool offline;
  } cases[] = {
      {0, 91, false}, {0, 92, false}, {0, 93, true},
      {1, 93, false}, {1, 152, false}, {1, 153, true},
  };
  for (const Case& c : cases) {
    start(c.switch_on);
    SCOPED_TRACE(std::to_string(c.switch_on) + "/" + std::to_string(c.silent_for));
    auto g = gateway("L1", "p1");
    g->ka.num = "555";
    keepalive(*g);
    // The check ran on that pass; the next pass waits 5 s on the fake clock
    // before its periodic work, 6 s after the last check.
    const int32_t check_at = h->clock.now() + 6;
    h->db.exec("update mivo set keepalive_time_t=" + std::to_string(check_at - c.silent_for) +
               " where id=1");
    line(1)->keepalive_time = check_at - c.silent_for;  // what the keepalive wrote
    h->clock.advance(1);
    h->pass();
    ASSERT_EQ(h->clock.now(), check_at);
    EXPECT_EQ(row(1, {"alive", "signal", "gsm_status", "voip_status", "voip_state", "num"}),
              c.offline ? (Columns{{"alive", "0"},
                                   {"signal", "0"},
                                   {"gsm_status", ""},
                                   {"voip_status", ""},
                                   {"voip_state", ""},
                                   {"num", ""}})
                        : (Columns{{"alive", "1"},
                                   {"signal", "25"},
                                   {"gsm_status", "LOGIN"},
                                   {"voip_status", "REGISTERED"},
                                   {"voip_state", "IDLE"},
                                   {"num", "555"}}));
    // The record follows its row: a silent line is neither alive nor logged
    // in, and its next keepalive logs it in again.
    EXPECT_EQ(line(1)->alive, !c.offline);
    EXPECT_EQ(line(1)->login, !c.offline);
    EXPECT_EQ(keepalive(*g), "reg:2;status:200;v:1;");
    EXPECT_TRUE(line(1)->alive);
    EXPECT_TRUE(line(1)->login);
    EXPECT_EQ(row(1, {"alive"}), (Columns{{"alive", "1"}}));
  }
}

TEST_F(KeepaliveTest, SilenceCheckRunsAtMostEverySixSeconds) {
  start();
  h->db.exec("update mivo set alive=1");
  const int32_t t0 = h->clock.now();
  mivoka_timeout(w());  // the first call always runs
  EXPECT_EQ(h->db.count("mivo", "alive=1"), 0);

  h->db.exec("update mivo set alive=1");
  h->clock.set(t0 + 5);
  mivoka_timeout(w());
  EXPECT_EQ(h->db.count("mivo", "alive=1"), 3);
  h->clock.set(t0 + 6);
  mivoka_timeout(w());
  EXPECT_EQ(h->db.count("mivo", "alive=1"), 0);
}

// A line heard from a new address is said once per move, in the log and on
// the metrics page; a new port of the same address is no move.
TEST_F(KeepaliveTest, ALineThatChangesAddressIsSaidAloud) {
  char tmpl[] = "/tmp/zovezeri-moves-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string log = std::string(tmpl) + "/dopost.log";
  set_logfile(log);
  h.reset();
  h = std::make_unique<WorkerHarness>("keepalive");
  h->db.exec("insert into mivo (id,name,password,provider) values (1,'g2_001','p1',1)");
  h->start();
  GatewayLine at6(h->port(), "g2_001", "p1", "127.0.0.6");
  GatewayLine at6_other_port(h->port(), "g2_001", "p1", "127.0.0.6");
  GatewayLine at7(h->port(), "g2_001", "p1", "127.0.0.7");
  struct Step {
    GatewayLine* from;
    uint64_t moves;  // counted after it
  } steps[] = {{&at6, 0}, {&at6, 0}, {&at7, 1}, {&at7, 1}, {&at6_other_port, 2},
               {&at6, 2}};
  for (const Step& s : steps) {
    EXPECT_NE(keepalive(*s.from).find(";status:200;"), std::string::npos);
    EXPECT_EQ(w().stats.line_moves, s.moves);
  }
  std::ifstream in(log);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  const std::string first = "line g2_001 moved from 127.0.0.6:" + std::to_string(at6.port()) +
                            " to 127.0.0.7:" + std::to_string(at7.port());
  EXPECT_NE(text.find(first), std::string::npos) << text;
  EXPECT_NE(text.find("line g2_001 moved from 127.0.0.7:" + std::to_string(at7.port()) +
                      " to 127.0.0.6:" + std::to_string(at6_other_port.port())),
            std::string::npos)
      << text;
  size_t n = 0;
  for (size_t p = text.find(" moved from "); p != std::string::npos; p = text.find(" moved from ", p + 1))
    ++n;
  EXPECT_EQ(n, 2u) << text;
  EXPECT_NE(render_metrics(w(), h->clock.now()).find("zovezeri_line_address_changes_total 2\n"),
            std::string::npos);
  set_logfile("dopost.log");
  unlink(log.c_str());
  rmdir(tmpl);
}

// Answers about unknown lines (each kind of report, and a keepalive's 404)
// go at most 4 times a second to one address: no reflector. Another address
// has its own allowance, and the next second brings a new one.
TEST_F(KeepaliveTest, AnswersAboutUnknownLinesAreFewASecondPerAddress) {
  start();
  struct Case {
    const char* kind;
    std::string datagram;
    const char* answer;
  } cases[] = {
      {"RECEIVE", "RECEIVE:1;id:nobody;password:x;srcnum:1;msg:hi", "ERROR not find this id"},
      {"USSN", "USSN:1;id:nobody;password:x;msg:hi", "ERROR not find this id"},
      {"RECORD", "RECORD:1;id:nobody;password:x;dir:1;num:2;start:1;ans:1;time:1", "ERROR not find this id"},
      {"req", "req:1;id:nobody;pass:x;num:;signal:1;gsm_status:LOGIN;", "status:404"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    UdpPeer forger("127.0.0.8"), other("127.0.0.9");
    for (int i = 0; i < 10; ++i) forger.send(h->port(), c.datagram);
    pump({h.get()});
    int answers = 0;
    while (auto r = forger.recv(100)) {
      EXPECT_NE(r->find(c.answer), std::string::npos) << *r;
      ++answers;
    }
    EXPECT_EQ(answers, 4);
    EXPECT_NE(h->roundtrip(c.datagram, &other).value_or("-").find(c.answer), std::string::npos);
    h->clock.advance(1);
    EXPECT_NE(h->roundtrip(c.datagram, &forger).value_or("-").find(c.answer), std::string::npos);
    h->clock.advance(1);
  }
}

}  // namespace
}  // namespace zovezeri::testing
