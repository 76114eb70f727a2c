// The worker: everything the serving process owns, in one object, so a test
// can build a worker, feed it datagrams and move its clock.
//
// Data flow: one datagram arrives on `phpsock` -> the dispatcher finds its
// keyword -> one handler runs to completion (registry, database, reply) ->
// the main loop runs the periodic passes.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include "base/clock.h"
#include "base/config.h"
#include "base/stats.h"
#include "core/cluster.h"
#include "core/metrics.h"
#include "core/web_guard.h"
#include "inbound/auto_send.h"
#include "notify/notify.h"
#include "notify/scripts.h"
#include "lines/background_cmd.h"
#include "lines/registry.h"
#include "lines/reply_guard.h"
#include "outbound/scheduler.h"
#include "outbound/outbound.h"
#include "outbound/relays.h"
#include "outbound/send_engine.h"
#include "store/db.h"
#include "ussd/plan_schedule.h"
#include "ussd/recharge_plans.h"
#include "ussd/sms_recharge.h"
#include "ussd/ussd_jobs.h"

namespace zovezeri {

// The send engine is loaded once, 35 s after the first datagram handled,
// so the lines have time to register: by the first datagram past that time,
// or by the loop's periodic passes when none comes (after a restart the open
// jobs resume without a command).
struct SendEngineTimer {
  enum State { kNotStarted, kStarted, kDone };
  State state = kNotStarted;
  int32_t started_at = 0;
  // Advances the timer for a datagram; true exactly once, when the engine is
  // to be loaded.
  bool tick(int32_t now);
  // The same for a periodic pass, which never starts the timer.
  bool due(int32_t now);
};

struct Worker {
  Worker(const Config& config, Clock& clk)
      : cfg(config), clock(clk), db(cfg, clk), cluster(cfg, db) {
    registry.events = &line_events;
  }

  Config cfg;
  Clock& clock;
  Db db;
  // This instance among those sharing the database: name, heartbeat, peers,
  // take-over.
  Cluster cluster;
  int phpsock = -1;

  // Lines.
  Registry registry;
  int disable_status = 0;  // status-report switch from `system`
  int32_t last_silence_check = 0;
  BackgroundCmdList background;  // background_cmd_head
  // A job was queued in `message` (a warning or recharge SMS) since the
  // scheduler last ran: the next pass runs it at once.
  bool job_queued = false;
  // Test seam ($ZOVEZERI_STOP_AFTER_STORE): the worker stops itself
  // (SIGSTOP) right after committing the RECEIVE or USSN report of this
  // number, before answering it, so a test can kill it exactly there.
  std::optional<int32_t> stop_after_store;
  // When each address whose dialogue replies were refused was last logged.
  WebRefusals reply_refusals;
  // Answers about unknown lines, at most a few a second to one address.
  UnknownLineReplies unknown_line_replies;

  // Notifications and automatic send.
  ReportSettings report;
  int enable_send_sms_json = 0;
  int enable_recv_sms_json = 0;
  std::unique_ptr<auto_send_t> auto_send;
  ScriptRunner scripts;

  SendEngineTimer send_engine_timer;
  WebRefusals web_refusals;  // refused web commands, for the log
  Stats stats;               // counters for the metrics page
  MetricsServer metrics;     // `$metricsport`: off unless set

  // Message scheduler: the running job. After a job it keeps the
  // automatic-send job queued through this follow-up.
  Scheduler scheduler;
  void (*auto_send_follow_up)(Worker&, auto_send_t&) = change_auto;
  // Outbound: the send engine for prepared jobs, the web relays, and the
  // registry's line events passed on to them.
  SendEngine send_engine;
  // Send results the database refused, written again until stored.
  std::deque<PendingResult> pending_results;
  int32_t last_result_retry = 0;
  // Asked to stop (SIGTERM): no destination or number is started any more;
  // the worker ends once those in flight have their results, or after
  // kDrainSeconds.
  bool draining = false;
  int32_t drain_started = 0;
  Relays relays;
  OutboundLineEvents line_events;

  // USSD, balance and recharge.
  SmsRecharges sms_recharges;
  UssdJobs ussd_jobs;            // auto_ussd_head
  RechargePlans recharge_plans;  // auto_recharge_head
  PlanSchedule plan_schedule;
};

// A USSD job for a lower floor (number discovery asks a SIM's own number);
// defined with the USSD jobs. 0 when the job was made, -1 when not.
int start_ussd_job(Worker& w, int job_type, const char* cmd, const char* line_name,
                   const char* password, int32_t line_id, int32_t provider, const char* host,
                   int port);

// The periodic passes that follow every wake-up, in their order. The main
// loop runs the message scheduler as step 3 (`scheduler_step`); a nested
// dialogue loop passes none and gets the same sequence without it.
// Defined with the main loop; the only way any loop runs them.
void periodic_passes(Worker& w, int32_t now, const std::function<void()>& scheduler_step = {});
// Reads and dispatches one datagram (defined with the dispatcher), for the
// nested dialogue loop.
int phpsock_callback(Worker& w);

// The time up to which every datagram that arrived has been read: now when
// nothing waits, else when the oldest waiting one arrived. A reply that a
// line sent before it has been handled already, so a time-out judged by it
// never fires for a reply that is only waiting to be read (after a stall).
// Defined with the dispatcher.
int32_t replies_read_through(Worker& w);

// Start-up after the configuration: socket (unless bound already), database,
// lists, switch.
// Returns 0, or -1 when the socket cannot be bound.
int worker_start(Worker& w);

// The worker process: reads the configuration and runs until the main loop
// fails. Returns -1 when it gives up.
int real_main(const std::vector<std::string>& real_argv);

}  // namespace zovezeri
