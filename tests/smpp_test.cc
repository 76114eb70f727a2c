// The SMPP accounts: keys with the scope smpp and their SMPP passwords.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "app/keys.h"
#include "app/sql.h"
#include "support/command.h"
#include "support/test_db.h"

namespace zovezeri::testing {
namespace {

Config db_config(const std::string& dbname) {
  Config cfg;
  cfg.user = TestDb::user();
  cfg.password = TestDb::password();
  cfg.dbname = dbname;
  return cfg;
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

}  // namespace
}  // namespace zovezeri::testing
