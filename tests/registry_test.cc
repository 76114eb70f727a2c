// The line registry: loading and reloading `mivo`, and lookups that must give
// the answer of a walk from the head of `kahead`.
#include <gtest/gtest.h>

#include <memory>

#include "lines/registry.h"
#include "support/gateway_line.h"
#include "support/worker_harness.h"

namespace zovezeri::testing {
namespace {

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { h = std::make_unique<WorkerHarness>("registry"); }

  Registry& reg() { return h->worker->registry; }
  std::vector<int> ids() {
    std::vector<int> out;
    for (ka_line* l = reg().kahead; l != nullptr; l = l->next) out.push_back(l->id);
    return out;
  }
  void reload() { ASSERT_EQ(h->roundtrip("mivo").value_or(""), "OK"); }

  // Both indexes answer as the walk from the head does, for every record's
  // own credentials and number, and for some that match nothing.
  void expect_index_matches_walk() {
    auto walk_credentials = [&](const std::string& n, const std::string& p) -> ka_line* {
      for (ka_line* l = reg().kahead; l != nullptr; l = l->next) {
        if (l->name == n && l->password == p) return l;
      }
      return nullptr;
    };
    auto walk_id = [&](int32_t id) -> ka_line* {
      for (ka_line* l = reg().kahead; l != nullptr; l = l->next) {
        if (l->id == id) return l;
      }
      return nullptr;
    };
    for (ka_line* l = reg().kahead; l != nullptr; l = l->next) {
      EXPECT_EQ(reg().find_by_credentials(l->name, l->password), walk_credentials(l->name, l->password))
          << l->name;
      EXPECT_EQ(reg().find_by_id(l->id), walk_id(l->id)) << l->id;
      EXPECT_EQ(reg().find_by_credentials(l->name, l->password + "x"), nullptr);
      EXPECT_EQ(reg().find_by_credentials(l->name + " ", l->password), nullptr);
    }
    EXPECT_EQ(reg().find_by_id(-1), nullptr);
  }

  std::unique_ptr<WorkerHarness> h;
};

TEST_F(RegistryTest, StartResetsEveryLineAndResumesTheSchedulersRunningJobs) {
  h->db.exec("insert into mivo (id,name,password,provider,group_id,alive,`signal`,gsm_status,"
             "voip_status,voip_state,num,remain_time,keepalive_time_t) values "
             "(1,'L1','p1',2,7,1,20,'LOGIN','REG','IDLE','555',30,99),"
             "(3,'L3','p3',1,0,1,20,'LOGIN','REG','BUSY','556',-1,99),"
             "(2,'L2','p2',1,0,0,0,'','','','',-1,0)");
  h->db.exec("insert into message (id,type,`over`) values (1,0,1),(2,100,1),(3,4,1),(4,0,0),(5,7,3)");
  h->start();

  EXPECT_EQ(h->db.count("mivo", "alive=0 and `signal`=0 and gsm_status='' and voip_status='' and "
                                "voip_state='' and num=''"),
            3);
  EXPECT_EQ(h->db.scalar("select group_concat(remain_time order by id) from mivo"), "30,-1,-1");
  // The scheduler's running jobs are resumed by the new worker, not closed.
  EXPECT_EQ(h->db.scalar("select group_concat(`over` order by id) from message"), "1,1,1,0,3");
  EXPECT_EQ(h->worker->scheduler.resume, (std::deque<int32_t>{1, 3}));

  // Rows are read in id order, each new record going to the head.
  EXPECT_EQ(ids(), (std::vector<int>{3, 2, 1}));
  ka_line* l = reg().find_by_id(1);
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->name, "L1");
  EXPECT_EQ(l->password, "p1");
  EXPECT_EQ(l->provider, 2);
  EXPECT_EQ(l->group_id, 7);
  EXPECT_EQ(l->remain_time, -1);  // not taken from the row
  EXPECT_EQ(l->keepalive_time, 0);
  EXPECT_EQ(l->gsm_login_time, 0);
  EXPECT_FALSE(l->alive);
  EXPECT_FALSE(l->login);
  EXPECT_EQ(l->addrlen, 0u);
  EXPECT_FALSE(l->recent.loaded);
  EXPECT_FALSE(l->recent.receive.contains(1000, 0));
  EXPECT_FALSE(l->recent.ussn.contains(1000, 0));
  EXPECT_FALSE(l->seen);
  expect_index_matches_walk();
}

TEST_F(RegistryTest, ReloadKeepsRecordsAndTheirState) {
  h->db.exec("insert into mivo (id,name,password,provider) values (1,'L1','p1',1),(2,'L2','p2',1)");
  h->start();
  GatewayLine g(h->port(), "L1", "p1");
  g.ka.num = "555";
  h->deliver(g.keepalive_text(), &g.peer());
  ka_line* l1 = reg().find_by_id(1);
  ka_line* l2 = reg().find_by_id(2);

  h->db.exec("update mivo set name='L1b',password='q1',provider=4,group_id=9 where id=1");
  h->db.exec("delete from mivo where id=2");
  h->db.exec("insert into mivo (id,name,password) values (5,'L5','p5')");
  reload();

  EXPECT_EQ(ids(), (std::vector<int>{5, 2, 1}));
  EXPECT_EQ(reg().find_by_id(1), l1);
  EXPECT_EQ(reg().find_by_id(2), l2);
  EXPECT_EQ(l1->name, "L1b");
  EXPECT_EQ(l1->password, "q1");
  EXPECT_EQ(l1->provider, 4);
  EXPECT_EQ(l1->group_id, 9);
  EXPECT_TRUE(l1->alive);  // in memory a line stays as it was
  EXPECT_STREQ(l1->num, "555");
  EXPECT_EQ(l1->port, g.port());
  EXPECT_EQ(reg().find_by_credentials("L1", "p1"), nullptr);
  EXPECT_EQ(reg().find_by_credentials("L1b", "q1"), l1);
  // A record without a row keeps its last name and password.
  EXPECT_EQ(reg().find_by_credentials("L2", "p2"), l2);
  EXPECT_EQ(h->db.scalar("select alive from mivo where id=1"), "0");
  expect_index_matches_walk();
}

TEST_F(RegistryTest, LookupsGiveTheFirstMatchFromTheHeadThroughReloads) {
  h->db.exec("insert into mivo (id,name,password) values "
             "(2,'a','x'),(3,'a','x'),(4,'b','x'),(5,'a','y'),(6,'A','x')");
  h->start();
  EXPECT_EQ(reg().find_by_credentials("a", "x")->id, 3);
  EXPECT_EQ(reg().find_by_credentials("A", "x")->id, 6);
  EXPECT_EQ(reg().find_by_credentials("a", "y")->id, 5);
  expect_index_matches_walk();

  // Renames that make and break duplicates, a swap of names, a record made
  // at the head with a lower number than those behind it, rows deleted and
  // one number coming back under another name.
  const char* steps[] = {
      "update mivo set name='b' where id=3",
      "update mivo set name=if(id=2,'b','a') where id in (2,4)",
      "insert into mivo (id,name,password) values (1,'a','x')",
      "delete from mivo where id in (1,3)",
      "update mivo set password='x' where id=5",
      "insert into mivo (id,name,password) values (3,'q','q')",
  };
  for (const char* sql : steps) {
    SCOPED_TRACE(sql);
    h->db.exec(sql);
    reload();
    expect_index_matches_walk();
  }
  EXPECT_EQ(ids(), (std::vector<int>{1, 6, 5, 4, 3, 2}));
  EXPECT_EQ(reg().find_by_credentials("a", "x")->id, 1);  // no row, still first
  EXPECT_EQ(reg().find_by_credentials("q", "q")->id, 3);
  EXPECT_EQ(reg().find_by_credentials("b", "x")->id, 2);
}

}  // namespace
}  // namespace zovezeri::testing
