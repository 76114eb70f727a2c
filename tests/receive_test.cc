// RECEIVE over a real socket into a real `receive` table: the field parse,
// the replies, texts stored byte for byte, repeat suppression (the same
// number and content), the address-book match, and an insert that fails.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "core/metrics.h"
#include "inbound_fixture.h"

namespace zovezeri::testing {
namespace {

using namespace std::string_literals;

class ReceiveTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    world_ = new InboundWorld("receive");
    TestDb& db = world_->h->db;
    // L1 takes the table of cases, L2 the address-book cases, L3 the ring,
    // L4 stays fresh, L5 forwards by mail.
    db.exec(
        "insert into mivo (id,name,password,provider,group_id,report_mail,fwd_mail_enable) values "
        "(1,'L1','p1',1,1,'',0),(2,'L2','p2',1,1,'',0),(3,'L3','p3',1,1,'',0),"
        "(4,'L4','p4',1,1,'',0),(5,'L5','p5',1,1,'fwd@example.com',1)");
    db.exec("insert into prov (id,prov,inter) values (1,'P1','+86'),(2,'P2','+1'),(3,'P3',NULL)");
    // Decoys first: each ends like the sender but is not it once its
    // provider's prefix is put in front (wrong digits, no provider, another
    // country).
    db.exec(
        "insert into receiver (id,tel,provider,tel1,provider1,name1,tel2,provider2,name2,name) "
        "values "
        "(1,'5912345678',1,'',0,'',     '',0,'','decoy digits'),"
        "(2,'13912345678',0,'',0,'',    '',0,'','decoy no provider'),"
        "(3,'13912345678',2,'',0,'',    '',0,'','decoy other country'),"
        "(10,'111',1,'13912345678',1,'Ann mobile','',0,'','Ann'),"
        "(20,'222',1,'333',1,'Bob work','0612345678',2,'Bob home','Bob')");
    db.exec(
        "insert into receiver (id,tel,provider,tel2,provider2,name) values "
        "(40,'11',1,'22',2,'Short')");
    db.exec("insert into receiver (id,tel,name) values (30,'0700000000','" +
            [] {
              std::string s;
              for (int i = 0; i < 64; ++i) s += "\xe7\x8e\x8b";  // 64 CJK characters
              return s;
            }() +
            "')");
    world_->h->start();
  }
  static void TearDownTestSuite() { delete world_; }

  static TestDb& db() { return world_->h->db; }
  // The newest `receive` row: srcnum, provid, msg, mivoid, mivoname, srcid,
  // srcname, srclevel, smscnum, senttime.
  static Row newest() {
    auto rows = db().rows(
        "select srcnum,provid,msg,mivoid,mivoname,srcid,srcname,srclevel,smscnum,senttime "
        "from receive order by id desc limit 1");
    return rows.empty() ? Row{} : rows[0];
  }
  static std::string cell(const Row& r, int i) {
    return i < static_cast<int>(r.size()) && r[i] ? *r[i] : "<null>";
  }

  static InboundWorld* world_;
};
InboundWorld* ReceiveTest::world_ = nullptr;

TEST_F(ReceiveTest, FieldsRepliesAndStoredText) {
  const std::string apostrophes(3100, '\'');
  struct Case {
    std::string in;
    std::string reply;
    bool stored;
    std::string msg, smscnum, senttime;
  } cases[] = {
      {"RECEIVE:101;id:L1;password:p1;srcnum:999;smscnum:+8613800;"
       "senttime:2024/05/06,07-08-09;msg:hello",
       "RECEIVE 101 OK", true, "hello", "+8613800", "2024-05-06 07:08:09"},
      {"RECEIVE:102;id:L1;password:p1;srcnum:999;msg:plain", "RECEIVE 102 OK", true, "plain", "",
       "0000-00-00 00:00:00"},
      {"RECEIVE:103;id:L1;password:p1;srcnum:999;senttime:2024-01-02T03.04.05;msg:x",
       "RECEIVE 103 OK", true, "x", "", "2024-01-02 03:04:05"},
      {"RECEIVE:104;id:L1;password:p1;srcnum:999;smscnum:+4479;msg:y", "RECEIVE 104 OK", true, "y",
       "+4479", "0000-00-00 00:00:00"},
      // A sent time beyond its 29 characters is cut.
      {"RECEIVE:105;id:L1;password:p1;srcnum:999;senttime:2024-05-06 07:08:09.1234567890123456;"
       "msg:z",
       "RECEIVE 105 OK", true, "z", "", "2024-05-06 07:08:09"},
      {"RECEIVE:106;id:L1;password:p1;srcnum:999;msg:a;b;;c;", "RECEIVE 106 OK", true, "a;b;;c;",
       "", "0000-00-00 00:00:00"},
      {"RECEIVE:107;id:L1;password:p1;srcnum:999;msg:it's \\ \\' end\\", "RECEIVE 107 OK", true,
       "it's \\ \\' end\\", "", "0000-00-00 00:00:00"},
      {"RECEIVE:108;id:L1;password:p1;srcnum:999;msg:'; drop table receive; --", "RECEIVE 108 OK",
       true, "'; drop table receive; --", "", "0000-00-00 00:00:00"},
      {"RECEIVE:109;id:L1;password:p1;srcnum:999;msg:nul\0inside\r\nbreak \xF0\x9F\x98\x80"s,
       "RECEIVE 109 OK", true, "nul\0inside\r\nbreak \xF0\x9F\x98\x80"s, "",
       "0000-00-00 00:00:00"},
      // The text is cut at 3000 bytes; all apostrophes doubles it when escaped.
      {"RECEIVE:110;id:L1;password:p1;srcnum:999;msg:" + apostrophes, "RECEIVE 110 OK", true,
       apostrophes.substr(0, 3000), "", "0000-00-00 00:00:00"},
      // ... and never inside a character: an emoji across byte 3000 is left out whole.
      {"RECEIVE:112;id:L1;password:p1;srcnum:999;msg:" + std::string(2998, 'a') +
           "\xF0\x9F\x98\x80",
       "RECEIVE 112 OK", true, std::string(2998, 'a'), "", "0000-00-00 00:00:00"},
      // No "msg:" where the text belongs: stored with an empty text.
      {"RECEIVE:111;id:L1;password:p1;srcnum:999;text:lost", "RECEIVE 111 OK", true, "", "",
       "0000-00-00 00:00:00"},
      // Wrong password, fields out of order, a name cut at 64 characters.
      {"RECEIVE:120;id:L1;password:P1;srcnum:999;msg:no",
       "RECEIVE 120 ERROR not find this id:L1, or password error", false, "", "", ""},
      {"RECEIVE:121;password:p1;id:L1;srcnum:999;msg:no",
       "RECEIVE 121 ERROR not find this id:, or password error", false, "", "", ""},
      {"RECEIVE:122;id:" + std::string(70, 'n') + ";password:p1;srcnum:999;msg:no",
       "RECEIVE 122 ERROR not find this id:" + std::string(64, 'n') + ", or password error",
       false, "", "", ""},
      // A missing separator: no reply at all.
      {"RECEIVE:130", "-", false, "", "", ""},
      {"RECEIVE:131;id:L1;password:p1;srcnum:999", "-", false, "", "", ""},
      {"RECEIVE:132;id:L1;password:p1;srcnum:999;smscnum:+4479", "-", false, "", "", ""},
      {"RECEIVE:133;id:L1;password:p1;srcnum:999;smscnum:1;senttime:2024-01-01 00:00:00", "-",
       false, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in.substr(0, 120));
    const long before = db().count("receive");
    EXPECT_EQ(world_->send(c.in), c.reply);
    ASSERT_EQ(db().count("receive"), before + (c.stored ? 1 : 0));
    if (!c.stored) continue;
    const Row r = newest();
    EXPECT_EQ(cell(r, 0), "999");
    EXPECT_EQ(cell(r, 2), c.msg);
    EXPECT_EQ(cell(r, 3), "1");
    EXPECT_EQ(cell(r, 4), "L1");
    EXPECT_EQ(cell(r, 8), c.smscnum);
    EXPECT_EQ(cell(r, 9), c.senttime);
  }
  EXPECT_EQ(db().count("receive", "mivoid<>1"), 0);
}

TEST_F(ReceiveTest, NewSmsIsAnnouncedOnceAndForwardedInEscapedForm) {
  world_->scripts();
  world_->w().registry.find_by_id(5)->bal_sms_pending = true;
  const std::string sms = "RECEIVE:7;id:L5;password:p5;srcnum:999;msg:it's \"fine\"";
  EXPECT_EQ(world_->send(sms), "RECEIVE 7 OK");
  EXPECT_EQ(world_->send(sms), "RECEIVE 7 OK");  // the line's resend

  EXPECT_EQ(db().count("receive", "mivoid=5"), 1);
  EXPECT_FALSE(world_->w().registry.find_by_id(5)->bal_sms_pending);
  const std::string id = db().scalar("select max(id) from receive");
  const Calls calls = world_->scripts();
  ASSERT_EQ(calls.size(), 2u);
  Calls json, mail;
  for (const auto& c : calls) (c[0] == "send_json.php" ? json : mail).push_back(c);
  ASSERT_EQ(json.size(), 1u);
  EXPECT_EQ(json[0], (std::vector<std::string>{"send_json.php", "recv", id}));
  ASSERT_EQ(mail.size(), 1u);
  ASSERT_EQ(mail[0].size(), 4u);
  EXPECT_EQ(mail[0][0], "send_mail.php");
  EXPECT_EQ(mail[0][1], "fwd@example.com");
  EXPECT_EQ(mail[0][3],
            "MiVO(Id:L5,Number:) received a SMS.\nNumber:999\nContent:it\\'s \"fine\"");

  std::ifstream in(world_->dir() + "/dopost.log");
  std::stringstream log;
  log << in.rdbuf();
  EXPECT_NE(log.str().find("\nCHECK forward SMS\n\n"), std::string::npos);
}

TEST_F(ReceiveTest, AddressBookMatch) {
  struct Case {
    std::string srcnum;
    std::string provid, srcid, srcname, srclevel;
  } cases[] = {
      {"+8613912345678", "1", "10", "Ann mobile", "1"},
      {"0612345678", "2", "20", "Bob home", "2"},
      {"333", "1", "20", "Bob work", "1"},
      {"+1999", "0", "0", "", "0"},
      {"424242", "0", "0", "", "0"},
      // An empty sender matches nobody, not the contacts' empty slots.
      {"", "0", "0", "", "0"},
      // Five characters or fewer: every row is a candidate, the first ten
      // (numbers, then first and second alternatives, each in row order)
      // are examined: row 40's number is among them, its second
      // alternative is not.
      {"+8611", "1", "40", "Short", "0"},
      {"+122", "0", "0", "", "0"},
  };
  int n = 200;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.srcnum);
    const std::string in = "RECEIVE:" + std::to_string(n) + ";id:L2;password:p2;srcnum:" +
                           c.srcnum + ";msg:hi";
    ASSERT_EQ(world_->send(in), "RECEIVE " + std::to_string(n++) + " OK");
    const Row r = newest();
    EXPECT_EQ(cell(r, 0), c.srcnum);
    EXPECT_EQ(cell(r, 1), c.provid);
    EXPECT_EQ(cell(r, 5), c.srcid);
    EXPECT_EQ(cell(r, 6), c.srcname);
    EXPECT_EQ(cell(r, 7), c.srclevel);
  }
  // A contact name of 64 (three-byte) characters is kept whole.
  ASSERT_EQ(world_->send("RECEIVE:300;id:L2;password:p2;srcnum:0700000000;msg:hi"),
            "RECEIVE 300 OK");
  EXPECT_EQ(cell(newest(), 6), db().scalar("select name from receiver where id=30"));
  EXPECT_EQ(cell(newest(), 6).size(), 64u * 3);
}

// A repeat is the same number with the same content (sender and text of an
// SMS, the text of a USSN): only a repeat is answered without being stored,
// and it is counted by kind. A number the line gave before with other
// content, another kind's number or a call record's, hides nothing.
TEST_F(ReceiveTest, ARepeatIsTheSameNumberWithTheSameContent) {
  auto recv = [](int n, const std::string& sender, const std::string& text) {
    return world_->send("RECEIVE:" + std::to_string(n) + ";id:L3;password:p3;srcnum:" + sender +
                        ";msg:" + text);
  };
  auto stored = [](const std::string& text) { return db().count("receive", "msg='" + text + "'"); };
  auto ussn = [](int n, const std::string& text) {
    return world_->send("USSN:" + std::to_string(n) + ";id:L3;password:p3;msg:" + text);
  };
  auto ussd = [](const std::string& text) {
    return db().count("USSD", "USSD_RETURN='" + text + "'");
  };
  auto dropped = [](const std::string& kind) {
    const std::string page = render_metrics(world_->w(), world_->h->clock.now());
    const std::string key = "zovezeri_repeats_dropped_total{kind=\"" + kind + "\"} ";
    const size_t at = page.find(key);
    return at == std::string::npos ? -1L : atol(page.c_str() + at + key.size());
  };
  const long receive_before = dropped("receive"), ussn_before = dropped("ussn");
  EXPECT_GE(receive_before, 0) << "no zovezeri_repeats_dropped_total on the metrics page";

  EXPECT_EQ(recv(1, "+1", "m1"), "RECEIVE 1 OK");
  EXPECT_EQ(recv(1, "+1", "m1"), "RECEIVE 1 OK");  // the resend
  EXPECT_EQ(stored("m1"), 1);
  EXPECT_EQ(recv(1, "+2", "m1"), "RECEIVE 1 OK");  // another sender
  EXPECT_EQ(stored("m1"), 2);
  EXPECT_EQ(recv(1, "+1", "m1 again"), "RECEIVE 1 OK");  // another text
  EXPECT_EQ(stored("m1 again"), 1);
  EXPECT_EQ(recv(1, "+2", "m1"), "RECEIVE 1 OK");  // a resend of the second
  EXPECT_EQ(stored("m1"), 2);

  EXPECT_EQ(ussn(1, "u1"), "USSN 1 OK");  // an SMS's number hides no USSN
  EXPECT_EQ(ussd("u1"), 1);
  EXPECT_EQ(ussn(1, "u1"), "USSN 1 OK");
  EXPECT_EQ(ussd("u1"), 1);
  EXPECT_EQ(ussn(1, "u1 again"), "USSN 1 OK");
  EXPECT_EQ(ussd("u1 again"), 1);

  EXPECT_EQ(world_->send("RECORD:2;id:L3;password:p3;dir:1;num:5"), "RECORD 2 OK");
  EXPECT_EQ(recv(2, "+1", "m2"), "RECEIVE 2 OK");  // nor does a call record's
  EXPECT_EQ(stored("m2"), 1);

  // Five more SMS push the first ones out of the line's ring: the same
  // number and content long after is a new SMS (as before).
  for (int n = 3; n <= 7; ++n) EXPECT_EQ(recv(n, "+1", "m" + std::to_string(n)), "RECEIVE " + std::to_string(n) + " OK");
  EXPECT_EQ(recv(1, "+1", "m1 again"), "RECEIVE 1 OK");
  EXPECT_EQ(stored("m1 again"), 2);

  EXPECT_EQ(dropped("receive") - receive_before, 2);
  EXPECT_EQ(dropped("ussn") - ussn_before, 1);
}

// Each kind's numbers are read back from its own table in that table's
// order: a USSN stored in the same second as several SMS of its line, and
// left unanswered by a worker that died, is still known to the next worker
// (the two tables' ids cannot put rows of one second in order).
TEST_F(ReceiveTest, UssnAmongSmsOfTheSameSecondIsRecognisedAfterARestart) {
  WorkerHarness& h = *world_->h;
  db().exec("insert into mivo (id,name,password,provider) values (9,'L9','p9',1)");
  ASSERT_EQ(world_->send("mivo"), "OK");
  for (int n = 71; n <= 75; ++n) {
    const std::string no = std::to_string(n);
    ASSERT_EQ(world_->send("RECEIVE:" + no + ";id:L9;password:p9;srcnum:1;msg:s" + no),
              "RECEIVE " + no + " OK");
  }
  const std::string held = "USSN:76;id:L9;password:p9;msg:balance 3.10";
  ASSERT_EQ(world_->send(held), "USSN 76 OK");  // stored; say its answer was lost
  ASSERT_LT(std::stol(db().scalar("select max(id) from USSD where report_line=9")),
            std::stol(db().scalar("select min(id) from receive where mivoid=9")));
  db().exec("update receive set `time`='2030-01-01 10:00:00' where mivoid=9");
  db().exec("update USSD set INSERTTIME='2030-01-01 10:00:00' where report_line=9");

  close(h.worker->phpsock);
  h.worker->phpsock = -1;
  h.start();
  EXPECT_EQ(world_->send(held), "USSN 76 OK");  // the line's resend
  EXPECT_EQ(db().count("USSD", "USSD_RETURN='balance 3.10'"), 1);
  EXPECT_EQ(world_->send("RECEIVE:75;id:L9;password:p9;srcnum:1;msg:s75"), "RECEIVE 75 OK");
  EXPECT_EQ(db().count("receive", "msg='s75'"), 1);
}

TEST_F(ReceiveTest, FreshLineStoresNumber1000) {
  EXPECT_EQ(world_->send("RECEIVE:1000;id:L4;password:p4;srcnum:1;msg:first"), "RECEIVE 1000 OK");
  EXPECT_EQ(db().count("receive", "mivoid=4"), 1);
}

TEST_F(ReceiveTest, FailedInsertIsNotAcknowledgedAndTheResendIsStored) {
  world_->scripts();
  const std::string sms = "RECEIVE:900;id:L2;password:p2;srcnum:1;msg:keep me";
  world_->w().db.fail_hook = [](const char* sql) {
    return strncmp(sql, "insert into receive", 19) == 0;
  };
  EXPECT_EQ(world_->send(sms), "-");
  world_->w().db.fail_hook = nullptr;
  EXPECT_EQ(db().count("receive", "msg='keep me'"), 0);
  EXPECT_TRUE(world_->scripts().empty());

  EXPECT_EQ(world_->send(sms), "RECEIVE 900 OK");
  EXPECT_EQ(db().count("receive", "msg='keep me'"), 1);
  EXPECT_EQ(world_->scripts().size(), 1u);  // the web-hook, once
}

// An insert that was committed although the server saw it fail (the
// connection lost on the way back): the line's resend is recognised from
// the stored row, not stored twice.
// With five earlier reports in the line's ring too: the numbers read back
// must not be pushed out by those this worker saw itself.
TEST_F(ReceiveTest, CommittedInsertSeenAsFailedIsNotStoredTwice) {
  db().exec("insert into mivo (id,name,password,provider) values (7,'L7','p7',1),(8,'L8','p8',1)");
  ASSERT_EQ(world_->send("mivo"), "OK");
  for (const int earlier : {0, 5}) {
    SCOPED_TRACE(earlier);
    const std::string who = earlier == 0 ? ";id:L7;password:p7" : ";id:L8;password:p8";
    for (int i = 1; i <= earlier; ++i) {
      const std::string n = std::to_string(50 + i);
      ASSERT_EQ(world_->send("RECEIVE:" + n + who + ";srcnum:1;msg:earlier"), "RECEIVE " + n + " OK");
    }
    world_->w().db.fail_hook = [](const char* sql) {
      if (strncmp(sql, "insert into receive", 19) != 0) return false;
      db().exec(sql);  // committed, but reported as failed
      return true;
    };
    const std::string sms = "RECEIVE:61" + who + ";srcnum:1;msg:lost answer";
    EXPECT_EQ(world_->send(sms), "-");
    world_->w().db.fail_hook = nullptr;
    EXPECT_EQ(world_->send(sms), "RECEIVE 61 OK");
    EXPECT_EQ(db().count("receive", "msg='lost answer'"), 1);
    db().exec("delete from receive where msg='lost answer'");
  }
}

// The repeat check survives a restart: a report whose row is committed is
// answered and not stored again by the next worker; one whose row was not
// committed is stored when it comes again.
TEST_F(ReceiveTest, StoredReportsAreRecognisedAfterARestart) {
  WorkerHarness& h = *world_->h;
  db().exec("insert into mivo (id,name,password,provider) values (6,'L6','p6',1)");
  ASSERT_EQ(world_->send("mivo"), "OK");
  ASSERT_EQ(world_->send("RECEIVE:41;id:L6;password:p6;srcnum:1;msg:r41"), "RECEIVE 41 OK");
  ASSERT_EQ(world_->send("USSN:42;id:L6;password:p6;msg:u42"), "USSN 42 OK");
  world_->w().db.fail_hook = [](const char* sql) {
    return strncmp(sql, "insert into receive", 19) == 0;
  };
  ASSERT_EQ(world_->send("RECEIVE:45;id:L6;password:p6;srcnum:1;msg:r45"), "-");
  world_->w().db.fail_hook = nullptr;
  // A row written before the content was kept matches its number alone.
  db().exec("insert into receive (srcnum,msg,mivoid,mivoname,`time`,report_no) values "
            "('1','r47',6,'L6',now(),47)");

  // A new worker on the same database.
  close(h.worker->phpsock);
  h.worker->phpsock = -1;
  h.start();
  world_->scripts();
  struct Case {
    const char* report;
    const char* reply;
    const char* table;
    const char* where;
    long stored;  // rows after it
  };
  const Case cases[] = {
      {"RECEIVE:41;id:L6;password:p6;srcnum:1;msg:r41", "RECEIVE 41 OK", "receive", "msg='r41'", 1},
      {"USSN:42;id:L6;password:p6;msg:u42", "USSN 42 OK", "USSD", "USSD_RETURN='u42'", 1},
      {"RECEIVE:45;id:L6;password:p6;srcnum:1;msg:r45", "RECEIVE 45 OK", "receive", "msg='r45'", 1},
      {"RECEIVE:43;id:L6;password:p6;srcnum:1;msg:r43", "RECEIVE 43 OK", "receive", "msg='r43'", 1},
      {"USSN:44;id:L6;password:p6;msg:u44", "USSN 44 OK", "USSD", "USSD_RETURN='u44'", 1},
      // The same numbers with other content are new.
      {"RECEIVE:41;id:L6;password:p6;srcnum:1;msg:r41 new", "RECEIVE 41 OK", "receive",
       "msg='r41 new'", 1},
      {"USSN:42;id:L6;password:p6;msg:u42 new", "USSN 42 OK", "USSD", "USSD_RETURN='u42 new'", 1},
      {"RECEIVE:47;id:L6;password:p6;srcnum:1;msg:r47 unknown", "RECEIVE 47 OK", "receive",
       "msg like 'r47%'", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(world_->send(c.report), c.reply) << c.report;
    EXPECT_EQ(db().count(c.table, c.where), c.stored) << c.report;
  }
  // The repeats started no script; the new SMS one web-hook each (the USSN
  // texts none).
  EXPECT_EQ(world_->scripts().size(), 3u);
  // The web interface's view of the rows is unchanged: the numbers are
  // invisible.
  EXPECT_EQ(db().rows("select * from receive limit 1")[0].size(), 12u);
}

}  // namespace
}  // namespace zovezeri::testing
