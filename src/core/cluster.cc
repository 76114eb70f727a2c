#include "core/cluster.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <vector>

#include "base/net.h"
#include "base/text.h"
#include "core/worker.h"
#include "lines/registry.h"
#include "store/log.h"

namespace zovezeri {

namespace {

// The open destinations of a job whose SEND went out with no result stored:
// their count, and their ids for the log (the first 50).
// The ids in the first column of `r` for the log (the first 50); their count.
size_t ids_for_log(const DbResult& r, std::string* ids) {
  size_t n = 0;
  while (MYSQL_ROW row = db_fetch_row(r)) {
    if (++n <= 50) *ids += (ids->empty() ? "" : ",") + std::string(col(row, 0));
  }
  if (n > 50) *ids += strprintf(" and %zu more", n - 50);
  return n;
}

size_t in_flight(Worker& w, int32_t message_id, std::string* ids) {
  return ids_for_log(w.db.db_query_store_result(
                         "select id from sends where messageid=%d and `over`=0 and error_no is "
                         "null and sending_line!=0 order by id",
                         message_id),
                     ids);
}

// Claims for `me` the running scheduled jobs whose holder meets `holder`
// (a condition on `instance`), one conditional update each; the ids claimed.
std::vector<int32_t> claim_running_jobs(Worker& w, const std::string& me,
                                        const std::string& holder) {
  std::vector<int32_t> jobs, claimed;
  {
    DbResult r = w.db.db_query_store_result(
        "select id from message where `over`=1 and type!=100 and %s order by id", holder.c_str());
    while (MYSQL_ROW row = db_fetch_row(r)) jobs.push_back(col_int(row, 0));
  }
  for (int32_t id : jobs) {
    if (w.db.db_query("update message set instance='%s' where id=%d and `over`=1 and %s",
                      me.c_str(), id, holder.c_str()) == 0 &&
        w.db.affected_rows() == 1) {
      claimed.push_back(id);
    }
  }
  return claimed;
}

}  // namespace

Cluster::Cluster(const Config& cfg, Db& db)
    : cfg_(cfg),
      name_(cfg.instance.empty() ? default_instance_name() : cfg.instance),
      name_sql_(db.esc(name_)) {}

std::string Cluster::not_live_other(const char* column, int32_t) const {
  // Silence is judged by the database's clock: an instance whose own clock
  // is wrong is neither taken for dead nor kept alive by it.
  return strprintf("%s not in (select name from heartbeat where name!='%s' and "
                   "beat>=unix_timestamp()-%d)",
                   column, name_sql_.c_str(), kInstanceSilentSeconds);
}

int Cluster::start_beat(Worker& w, int32_t now) {
  last_beat_ = now;
  // Taken over while the earlier worker of this name was away: said once
  // here, as the worker that found out ended itself.
  DbResult r = w.db.db_query_store_result("select taken from heartbeat where name='%s'",
                                          name_sql_.c_str());
  MYSQL_ROW row = db_fetch_row(r);
  const bool taken = row != nullptr && col_int(row, 0) != 0;
  if (taken) ++w.stats.taken_over;
  w.db.db_query(
      "insert into heartbeat (name,beat,taken) values ('%s',unix_timestamp(),0) on duplicate "
      "key update beat=values(beat),taken=0,taken_by=''",
      name_sql_.c_str());
  // Where the applications reach this instance with "CRON2": the address
  // the database sees it connect from (loopback for a local socket), at
  // its UDP port. An older schema without the column only logs the error.
  DbResult h = w.db.db_query_store_result(
      "select host from information_schema.processlist where id=connection_id()");
  MYSQL_ROW hr = db_fetch_row(h);
  std::string host = hr != nullptr ? col(hr, 0) : "";
  host = host.substr(0, host.rfind(':') == std::string::npos ? host.size() : host.rfind(':'));
  in_addr a{};
  if (inet_pton(AF_INET, host.c_str(), &a) != 1 || (ntohl(a.s_addr) >> 24) == 127)
    host = "127.0.0.1";
  w.db.db_query("update heartbeat set addr='%s:%d' where name='%s'", w.db.esc(host).c_str(),
                cfg_.phpport, name_sql_.c_str());
  return taken ? 1 : 0;
}

bool Cluster::beat(Worker& w, int32_t now) {
  const int32_t silent = now - last_beat_;
  // Never over `taken`: a row marked taken means another instance has this
  // one's work now, and this worker must not go on with what it holds.
  if (w.db.db_query("update heartbeat set beat=unix_timestamp() where name='%s' and taken=0",
                    name_sql_.c_str()) != 0) {
    return true;  // the database is away: nothing else gets written either
  }
  if (w.db.affected_rows() == 1) {
    last_beat_ = now;
    return true;
  }
  DbResult r = w.db.db_query_store_result("select taken from heartbeat where name='%s'",
                                          name_sql_.c_str());
  MYSQL_ROW row = db_fetch_row(r);
  if (r && row == nullptr) {  // the row went (the table emptied): a new one
    w.db.db_query("insert ignore into heartbeat (name,beat,taken) values ('%s',unix_timestamp(),0)",
                  name_sql_.c_str());
    last_beat_ = now;
    return true;
  }
  if (row == nullptr || col_int(row, 0) == 0) return true;
  // Taken over: everything this worker holds in memory (destinations,
  // dialogues, pending commands) now belongs to another instance. It writes
  // nothing more and starts again as after a restart.
  WriteToLog("instance %s: taken over after %d s of silence; this worker ends and a new one "
             "starts",
             name_.c_str(), silent);
  return false;
}

bool Cluster::still_ours(Worker& w, int32_t now) {
  // Only after a silence long enough for another instance to take this
  // one's work (a frozen process, a stalled connection) is the row asked.
  if (last_beat_ == 0 || now - last_beat_ < kInstanceSilentSeconds - kHeartbeatSeconds) {
    return true;
  }
  return beat(w, now);
}

void Cluster::pass(Worker& w, int32_t now) {
  if (last_beat_ == 0 || now - last_beat_ >= kHeartbeatSeconds || now < last_beat_) {
    if (!beat(w, now)) {
      end_worker();
      return;
    }
    // The other instances: those alive, and those silent too long whose work
    // nobody took yet. The update that marks one as taken is the claim, so
    // one live instance takes it.
    std::vector<std::string> dead;
    int live_others = 0;
    {
      DbResult r = w.db.db_query_store_result(
          "select name,beat<unix_timestamp()-%d,taken=0 or (taken=1 and taken_by='%s') from "
          "heartbeat where name!='%s'",
          kInstanceSilentSeconds, name_sql_.c_str(), name_sql_.c_str());
      while (MYSQL_ROW row = db_fetch_row(r)) {
        if (col_int(row, 1) == 0) {
          ++live_others;
        } else if (col_int(row, 2) != 0) {
          // Nobody took it yet, or this instance did and did not finish.
          dead.emplace_back(col(row, 0));
        }
      }
    }
    if (live_others > 0) lines_that_left(w);
    for (const std::string& d : dead) {
      const std::string e = w.db.esc(d);
      // The claim names its taker: run again after a lost reply (on the
      // next host), or at the next pass when it failed after all, it finds
      // its own change and counts as taken. `taken` goes to 2 once the
      // work has moved.
      if (w.db.db_query("update heartbeat set taken=1,taken_by='%s' where name='%s' and "
                        "beat<unix_timestamp()-%d and (taken=0 or (taken=1 and taken_by='%s'))",
                        name_sql_.c_str(), e.c_str(), kInstanceSilentSeconds,
                        name_sql_.c_str()) == 0 &&
          w.db.affected_rows() == 1) {
        take_over(w, d);
        w.db.db_query("update heartbeat set taken=2 where name='%s' and taken=1 and taken_by='%s'",
                      e.c_str(), name_sql_.c_str());
      }
    }
  }
  if (last_sweep_ == 0 || now - last_sweep_ >= kSweepSeconds || now < last_sweep_) {
    last_sweep_ = now;
    w.db.db_query(
        "update message m set m.`over`=2 where m.type=100 and m.`over`=1 and not exists (select "
        "1 from sends s where s.messageid=m.id and s.`over`=0 and s.error_no is null)");
    rows_for_names_without_heartbeat(w, now);
    free_cards_of_silent(w, now);
  }
}

Cluster::Slice Cluster::slice(Worker& w) const {
  std::vector<std::string> live{name_};
  DbResult r = w.db.db_query_store_result(
      "select name from heartbeat where name!='%s' and taken=0 and beat>=unix_timestamp()-%d",
      name_sql_.c_str(), kInstanceSilentSeconds);
  while (MYSQL_ROW row = db_fetch_row(r)) live.emplace_back(col(row, 0));
  std::sort(live.begin(), live.end());
  Slice out;
  out.count = static_cast<int>(live.size());
  out.index = static_cast<int>(std::find(live.begin(), live.end(), name_) - live.begin());
  return out;
}

void Cluster::rows_for_names_without_heartbeat(Worker& w, int32_t) {
  const char* me = name_sql_.c_str();
  DbResult r = w.db.db_query_store_result(
      "select instance from message where `over`=1 and type!=100 and instance not in ('','%s') "
      "and instance not in (select name from heartbeat) "
      "union select s.instance from message m join sends s on s.messageid=m.id where "
      "m.type=100 and m.`over`!=2 and s.`over`=0 and s.error_no is null and s.sending_line!=0 "
      "and s.instance not in ('','%s') and s.instance not in (select name from heartbeat) "
      "union select instance from recharge_card where used=2 and instance not in ('','%s') and "
      "instance not in (select name from heartbeat)",
      me, me, me);
  while (MYSQL_ROW row = db_fetch_row(r)) {
    const std::string e = w.db.esc(col(row, 0));
    // As if it had beaten now: a live instance whose row went beats again
    // within kHeartbeatSeconds and keeps its work; a name that never beats
    // again is silent from now on.
    if (w.db.db_query("insert ignore into heartbeat (name,beat,taken) values "
                      "('%s',unix_timestamp(),0)",
                      e.c_str()) == 0 &&
        w.db.affected_rows() == 1) {
      WriteToLog("instance %s holds work but has no heartbeat: counted from now, its work is "
                 "taken over after %d s of silence and its cards freed after %d s",
                 col(row, 0), kInstanceSilentSeconds, kCardReleaseSeconds);
    }
  }
}

void Cluster::free_cards_of_silent(Worker& w, int32_t) {
  DbResult r = w.db.db_query_store_result(
      "select c.id,c.instance,c.mivoid from recharge_card c join heartbeat h on "
      "h.name=c.instance where c.used=2 and c.instance!='%s' and h.beat<unix_timestamp()-%d",
      name_sql_.c_str(), kCardReleaseSeconds);
  while (MYSQL_ROW row = db_fetch_row(r)) {
    const std::string holder = w.db.esc(col(row, 1));
    // Freed where it is still held by that instance: by one live instance.
    if (w.db.db_query("update recharge_card set used=0,instance='' where id=%d and used=2 and "
                      "instance='%s'",
                      col_int(row, 0), holder.c_str()) == 0 &&
        w.db.affected_rows() == 1) {
      WriteToLog("card %d (line %d) held by instance %s, silent for more than %d s, freed by %s",
                 col_int(row, 0), col_int(row, 2), col(row, 1), kCardReleaseSeconds,
                 name_.c_str());
    }
  }
}

void Cluster::lines_that_left(Worker& w) {
  std::string ids;
  for (ka_line* l = w.registry.kahead; l != nullptr; l = l->next) {
    if (l->alive) ids += (ids.empty() ? "" : ",") + std::to_string(l->id);
  }
  if (ids.empty()) return;
  DbResult r = w.db.db_query_store_result(
      "select id from mivo where instance not in ('%s','') and id in (%s)", name_sql_.c_str(),
      ids.c_str());
  while (MYSQL_ROW row = db_fetch_row(r)) {
    ka_line* l = w.registry.find_by_id(col_int(row, 0));
    if (l == nullptr || !l->alive) continue;
    // As when it falls silent: no new work here, and its next keepalive
    // here (should it come back) is processed in full.
    l->alive = false;
    l->login = false;
    l->recent.loaded = false;
    WriteToLog("line %s now serves another instance", l->name.c_str());
  }
}

void Cluster::take_over(Worker& w, const std::string& dead) {
  const std::string e = w.db.esc(dead);
  // Destinations of prepared jobs that it had started: free again, for the
  // send engine of any live instance. Its gateway may have sent one whose
  // OK never came back, so each counts as taken over.
  uint64_t destinations = 0;
  if (w.db.db_query("update sends s join message m on m.id=s.messageid set s.sending_line=0,"
                    "s.instance='' where m.type=100 and m.`over`!=2 and s.instance='%s' and "
                    "s.sending_line!=0 and s.`over`=0 and s.error_no is null",
                    e.c_str()) == 0) {
    destinations = w.db.affected_rows();
  }
  // Its running scheduled jobs: this instance resumes each one with the
  // destinations that are still open.
  size_t resumed = 0;
  uint64_t resumed_open = 0;
  for (int32_t id : claim_running_jobs(w, name_sql_, "instance='" + e + "'")) {
    // Only what was in flight there can go twice; the rest merely resumes.
    std::string ids;
    destinations += in_flight(w, id, &ids);
    DbResult r = w.db.db_query_store_result(
        "select count(*) from sends where messageid=%d and `over`=0 and error_no is null", id);
    if (MYSQL_ROW row = db_fetch_row(r)) {
      resumed_open += static_cast<uint64_t>(col_int(row, 0));
    }
    w.scheduler.resume.push_back(id);
    ++resumed;
  }
  w.stats.takeovers += destinations;
  w.stats.resumed_destinations += resumed_open;
  WriteToLog("instance %s silent for more than %d s: %" PRIu64
             " destinations in flight and %zu running jobs (%" PRIu64
             " open destinations) taken over by %s",
             dead.c_str(), kInstanceSilentSeconds, destinations, resumed, resumed_open,
             name_.c_str());
  if (destinations > 0) w.send_engine.send_sms_init(w, 0);
  if (resumed > 0) w.job_queued = true;
}

void Cluster::resume_after_restart(Worker& w) {
  for (int32_t id :
       claim_running_jobs(w, name_sql_, "instance in ('" + name_sql_ + "','')")) {
    std::string ids;
    const size_t n = in_flight(w, id, &ids);
    w.stats.resent_after_restart += n;
    if (n > 0) {
      WriteToLog("message %d: resumed after a restart; %zu destinations were in flight when the "
                 "worker stopped and are sent again (each may go twice): %s",
                 id, n, ids.c_str());
    } else {
      WriteToLog("message %d: resumed after a restart", id);
    }
    w.scheduler.resume.push_back(id);
  }
  if (!w.scheduler.resume.empty()) w.job_queued = true;
  // Prepared jobs: the destinations this instance had started go on at the
  // send engine's first load, each from its row.
  std::string ids;
  const size_t n = ids_for_log(
      w.db.db_query_store_result(
          "select s.id from sends s join message m on m.id=s.messageid where m.type=100 and "
          "m.`over`!=2 and s.instance='%s' and s.sending_line!=0 and s.`over`=0 and s.error_no "
          "is null order by s.id",
          name_sql_.c_str()),
      &ids);
  if (n > 0) {
    w.stats.resent_after_restart += n;
    WriteToLog("send engine: %zu destinations were in flight when the worker stopped and are "
               "sent again (each may go twice): %s",
               n, ids.c_str());
  }
}

void Cluster::end_worker() {
  if (end_worker_hook) {
    end_worker_hook();
    return;
  }
  fflush(nullptr);
  _exit(kExitTakenOver);  // the supervisor starts the next worker
}

void Cluster::take_peers(Worker& w) {
  peers_.clear();
  for (const sockaddr_in& p : cfg_.peers) {
    if (is_own_socket(w.phpsock, cfg_.phpport, p)) {
      WriteToLog("$peers: left out: %s is this server itself", dotted_port(p).c_str());
      continue;
    }
    peers_.push_back(p);
  }
}

void Cluster::pass_on(Worker& w, const Datagram& d) const {
  if (peers_.empty()) return;
  if (d.len + kPassedOnMarkBytes > kDatagramBytes) {
    WriteToLog("web command of %zu bytes not passed on: too long to mark", d.len);
    return;
  }
  std::string marked(kPassedOnMark, kPassedOnMarkBytes);
  marked.append(d.text, d.len);
  for (const sockaddr_in& p : peers_) {
    if (send_datagram(w.phpsock, p, sizeof p, marked) < 0) {
      WriteToLog("web command not passed on to %s", dotted_port(p).c_str());
    }
  }
}

}  // namespace zovezeri
