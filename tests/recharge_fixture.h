// The world of the balance and recharge tests: the USSD world (worker, fake
// clock, line L1 with its own number 555, online and idle) working in a
// scratch folder with the recording `php` first on PATH, so the warning
// mails can be read back. Plans are rows of `auto_ussd` loaded with
// load_plans(); helpers read the queued background commands, the warning
// SMS rows and the mails.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "support/script_recorder.h"
#include "ussd/recharge_plans.h"
#include "ussd_fixture.h"

namespace zovezeri::testing {

class RechargeTest : public UssdTest {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/zovezeri-recharge-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    old_cwd_ = getcwd(nullptr, 0);
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    php_ = new ScriptRecorder();
  }
  static void TearDownTestSuite() {
    delete php_;
    if (chdir(old_cwd_) != 0) perror("chdir");
    free(old_cwd_);
    const std::string rm = "rm -rf '" + dir_ + "'";
    if (system(rm.c_str()) != 0) perror("rm");
  }
  void SetUp() override {
    UssdTest::SetUp();
    line->ka.num = "555";
    keepalive();
    php_->clear();
  }
  void TearDown() override { settle(); }

  // Inserts plan rows (a full "insert ..." statement) and reloads the plans.
  void load_plans(const std::string& sql) {
    h->db.exec(sql);
    ASSERT_EQ(auto_recharge_init(w()), 0);
  }
  recharge_plan& plan() { return w().recharge_plans.auto_recharge_head.front(); }

  // The background commands queued for a line, "word[ arg][ +delay]" (the
  // delay shown while the command waits for its first send), sorted.
  std::vector<std::string> cmds(int32_t line_id = 1) {
    std::vector<std::string> out;
    for (const background_cmd& b : w().background) {
      if (b.line_id != line_id) continue;
      std::string s = b.cmd;
      if (b.has_arg) s += " " + b.arg;
      if (b.tries_left == 3) s += " +" + std::to_string(b.interval);
      out.push_back(s);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // The SMS rows queued through `message`: "tel|mivoid|msg" in id order.
  std::vector<std::string> sms_rows() {
    std::vector<std::string> out;
    for (const Row& r : h->db.rows("select tel,mivoid,msg from message where type=4 and "
                                   "card_id=0 order by id")) {
      out.push_back(r[0].value_or("") + "|" + r[1].value_or("") + "|" + r[2].value_or(""));
    }
    return out;
  }
  // The mails sent since the last look: {recipient, subject, body}.
  std::vector<std::vector<std::string>> mails() {
    settle();
    std::vector<std::vector<std::string>> out;
    for (const auto& c : php_->calls()) {
      if (c.size() == 4 && c[0] == "send_mail.php") out.push_back({c[1], c[2], c[3]});
    }
    php_->clear();
    return out;
  }
  std::string card_states() {
    return h->db.scalar("select group_concat(concat(id,':',used) order by id) from recharge_card");
  }
  // The newest job, which must exist.
  ussd_job& newest() {
    EXPECT_GT(jobs(), 0u);
    return w().ussd_jobs.auto_ussd_head.front();
  }
  // L1 answers a job.
  void answer(const ussd_job& j, const std::string& text) {
    from_line("USSD " + std::to_string(j.send_id) + " " + text);
  }
  // A USSN with this text from L1 (a fresh number each time).
  void ussn(const std::string& text) {
    from_line("USSN:" + std::to_string(++ussn_seq_) + ";id:L1;password:p1;msg:" + text);
    arrived();
  }

  void settle() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (h && h->worker && (h->worker->scripts.running() > 0 || h->worker->scripts.queued() > 0) &&
           std::chrono::steady_clock::now() < deadline) {
      h->worker->scripts.reap();
      usleep(2000);
    }
  }

  static ScriptRecorder* php_;
  static std::string dir_;
  static char* old_cwd_;

 private:
  int ussn_seq_ = 0;
};
inline ScriptRecorder* RechargeTest::php_ = nullptr;
inline std::string RechargeTest::dir_;
inline char* RechargeTest::old_cwd_ = nullptr;

}  // namespace zovezeri::testing
