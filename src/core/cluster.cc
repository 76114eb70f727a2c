#include "core/cluster.h"

#include <cinttypes>
#include <cstdio>
#include <vector>

#include "base/net.h"
#include "base/text.h"
#include "core/worker.h"
#include "lines/registry.h"
#include "store/log.h"

namespace zovezeri {

Cluster::Cluster(const Config& cfg, Db& db)
    : cfg_(cfg),
      name_(cfg.instance.empty() ? default_instance_name() : cfg.instance),
      name_sql_(db.esc(name_)) {}

std::string Cluster::not_live_other(const char* column, int32_t now) const {
  return strprintf("%s not in (select name from heartbeat where name!='%s' and beat>=%d)", column,
                   name_sql_.c_str(), now - kInstanceSilentSeconds);
}

void Cluster::beat(Worker& w, int32_t now) {
  last_beat_ = now;
  w.db.db_query(
      "insert into heartbeat (name,beat,taken) values ('%s',%d,0) on duplicate key update "
      "beat=values(beat),taken=0",
      name_sql_.c_str(), now);
}

void Cluster::pass(Worker& w, int32_t now) {
  if (last_beat_ == 0 || now - last_beat_ >= kHeartbeatSeconds || now < last_beat_) {
    beat(w, now);
    // The other instances: those alive, and those silent too long whose work
    // nobody took yet. The update that marks one as taken is the claim, so
    // one live instance takes it.
    std::vector<std::string> dead;
    int live_others = 0;
    {
      DbResult r = w.db.db_query_store_result(
          "select name,beat<%d,taken from heartbeat where name!='%s'",
          now - kInstanceSilentSeconds, name_sql_.c_str());
      while (MYSQL_ROW row = db_fetch_row(r)) {
        if (col_int(row, 1) == 0) {
          ++live_others;
        } else if (col_int(row, 2) == 0) {
          dead.emplace_back(col(row, 0));
        }
      }
    }
    if (live_others > 0) lines_that_left(w);
    for (const std::string& d : dead) {
      const std::string e = w.db.esc(d);
      if (w.db.db_query("update heartbeat set taken=1 where name='%s' and taken=0 and beat<%d",
                        e.c_str(), now - kInstanceSilentSeconds) == 0 &&
          w.db.affected_rows() == 1) {
        take_over(w, d);
      }
    }
  }
  if (last_sweep_ == 0 || now - last_sweep_ >= kSweepSeconds || now < last_sweep_) {
    last_sweep_ = now;
    w.db.db_query(
        "update message m set m.`over`=2 where m.type=100 and m.`over`=1 and not exists (select "
        "1 from sends s where s.messageid=m.id and s.`over`=0 and s.error_no is null)");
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
  std::vector<int32_t> jobs;
  {
    DbResult r = w.db.db_query_store_result(
        "select id from message where instance='%s' and `over`=1 and type!=100 order by id",
        e.c_str());
    while (MYSQL_ROW row = db_fetch_row(r)) jobs.push_back(col_int(row, 0));
  }
  size_t resumed = 0;
  for (int32_t id : jobs) {
    if (w.db.db_query("update message set instance='%s' where id=%d and instance='%s' and "
                      "`over`=1",
                      name_sql_.c_str(), id, e.c_str()) != 0 ||
        w.db.affected_rows() != 1) {
      continue;
    }
    DbResult r = w.db.db_query_store_result(
        "select count(*) from sends where messageid=%d and `over`=0 and error_no is null", id);
    if (MYSQL_ROW row = db_fetch_row(r)) destinations += static_cast<uint64_t>(col_int(row, 0));
    w.scheduler.resume.push_back(id);
    ++resumed;
  }
  w.stats.takeovers += destinations;
  WriteToLog("instance %s silent for more than %d s: %" PRIu64
             " destinations and %zu running jobs taken over by %s",
             dead.c_str(), kInstanceSilentSeconds, destinations, resumed, name_.c_str());
  if (destinations > 0) w.send_engine.send_sms_init(w, 0);
  if (resumed > 0) w.job_queued = true;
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
