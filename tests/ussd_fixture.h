// The world of the USSD tests: a worker on its own database with a fake
// clock, and gateway line L1 (line 1, password p1, provider 1) that has sent
// a LOGIN keepalive from its loopback socket, so the worker knows its address
// and the table shows it online. Time moves only when the test says so.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "core/worker.h"
#include "store/log.h"
#include "support/gateway_line.h"
#include "support/worker_harness.h"
#include "ussd/plan_schedule.h"
#include "ussd/ussd_jobs.h"

namespace zovezeri::testing {

class UssdTest : public ::testing::Test {
 protected:
  // Rows inserted before the worker starts (after line 1).
  virtual std::string seed() { return ""; }

  void SetUp() override {
    h = std::make_unique<WorkerHarness>("ussd");
    h->db.exec(
        "insert into mivo (id,name,password,provider,group_id,count_limit_d,remain_count_d) "
        "values (1,'L1','p1',1,0,10,3)");
    for (const std::string& sql : split(seed())) h->db.exec(sql);
    log_mark_ = log_text().size();
    h->start();
    t0 = h->clock.now();
    line = std::make_unique<GatewayLine>(h->port(), "L1", "p1");
    keepalive();
  }

  Worker& w() { return *h->worker; }
  int32_t now() { return h->clock.now(); }

  // A full LOGIN keepalive of L1, answered and dropped from `received`.
  void keepalive() {
    h->deliver(line->keepalive_text(), &line->peer());
    line->collect(50);
    line->received.clear();
  }
  // Moves the clock to `t` and runs the periodic USSD check there.
  void at(int32_t t) {
    h->clock.set(t);
    auto_ussd_check(w(), t);
  }
  // What reached L1 by now (a loopback send is immediate).
  std::vector<std::string> arrived() { return line->collect(0); }
  // L1 sends `text`; the worker handles it in one pass (no time passes).
  void from_line(const std::string& text) { h->deliver(text, &line->peer()); }

  // A job for L1 at the loopback address of its socket.
  UssdJobSpec spec(const char* cmd, int job_type, int delay = 0) {
    UssdJobSpec s;
    s.cmd = cmd;
    s.line_name = "L1";
    s.password = "p1";
    s.line_id = 1;
    s.provider = 1;
    s.host = "127.0.0.1";
    s.port = line->port();
    s.job_type = job_type;
    s.delay = delay;
    return s;
  }
  // Seconds after `from` at which each datagram reached the line, running
  // the periodic check once a second up to `until`.
  std::vector<int> send_times(int32_t from, int until, std::vector<std::string>* texts = nullptr) {
    std::vector<int> got;
    for (int s = 0; s <= until; ++s) {
      if (s > 0) at(from + s);
      for (const std::string& d : arrived()) {
        got.push_back(s);
        if (texts != nullptr) texts->push_back(d);
      }
    }
    return got;
  }
  size_t jobs() { return w().ussd_jobs.auto_ussd_head.size(); }
  // What the log file gained since the test began.
  std::string new_log() {
    const std::string log = log_text();
    return log.size() >= log_mark_ ? log.substr(log_mark_) : log;
  }
  // How often `what` stands in the new part of the log.
  int log_count(const std::string& what) {
    const std::string log = new_log();
    int n = 0;
    for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
    return n;
  }

  std::unique_ptr<WorkerHarness> h;
  std::unique_ptr<GatewayLine> line;
  int32_t t0 = 0;

 private:
  static std::string log_text() {
    std::ifstream in(logfile());
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  size_t log_mark_ = 0;

  static std::vector<std::string> split(const std::string& sqls) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < sqls.size()) {
      size_t end = sqls.find(";\n", start);
      if (end == std::string::npos) end = sqls.size();
      if (end > start) out.push_back(sqls.substr(start, end - start));
      start = end + 2;
    }
    return out;
  }
};

}  // namespace zovezeri::testing
