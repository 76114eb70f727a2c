// POST /v1/messages (queue a job through the shared submit path) and
// GET /v1/messages/{id} (its state, counts and, paged, its destinations).
#include <mysqld_error.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "api/problem.h"
#include "api/request.h"
#include "api/service.h"
#include "app/submit.h"
#include "base/text.h"

namespace zovezeri::api {

using nlohmann::json;

namespace {

// Only the media type counts: parameters after ';' are cut, blanks trimmed and letters lowered, so
// "Application/JSON ; charset=utf-8" passes and "text/json" does not.
bool json_content(const httplib::Request& req) {
  std::string type = req.get_header_value("Content-Type");
  type = type.substr(0, type.find(';'));
  type = std::string(trim_blanks(type));
  for (char& c : type) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return type == "application/json";
}

// Visible ASCII, 1 to kMaxIdempotencyKey bytes.
bool valid_idempotency_key(const std::string& k) {
  if (k.empty() || k.size() > kMaxIdempotencyKey) return false;
  // The range 0x21 to 0x7e leaves out space, so "a b" or a key with a tab is refused.
  for (unsigned char c : k)
    if (c < 0x21 || c > 0x7e) return false;
  return true;
}

std::string accepted_body(const app::Written& w, int64_t due) {
  // This text is both the 202 body and, under an Idempotency-Key, the response stored with the key
  // for replays.
  json j = {{"id", w.job},
            {"state", "queued"},
            {"destinations", w.destinations},
            {"location", "/v1/messages/" + std::to_string(w.job)}};
  if (due > 0) j["send_at"] = rfc3339(due);
  return j.dump();
}

}  // namespace

// Checks go scope, content type, body, key format, then line name, so a malformed request is
// answered before any job is written; with a key, the key's row and the job share one transaction.
void Service::post_message(const httplib::Request& req, httplib::Response& res) {
  const auto who = caller(req, res, app::kScopeSend);
  if (!who) return;
  if (!json_content(req)) {
    problem(res, 415, "the body is JSON: send \"Content-Type: application/json\"", "Content-Type");
    return;
  }
  DecodedMessage d = decode_message(req.body, time(nullptr));
  if (d.status != 0) {
    problem(res, d.status, d.detail, d.field);
    return;
  }
  // Presence is read apart from the value so that an Idempotency-Key sent empty is refused as
  // invalid rather than treated as absent.
  const bool idempotent = req.has_header("Idempotency-Key");
  const std::string idem = req.get_header_value("Idempotency-Key");
  if (idempotent && !valid_idempotency_key(idem)) {
    problem(res, 422, "an Idempotency-Key is 1 to 255 visible ASCII characters", "Idempotency-Key");
    return;
  }
  d.job.owner_key = who->key_id;
  auto l = lease(res);
  if (!l) return;
  MYSQL* db = l->db();
  std::string why;
  auto db_down = [&] {
    database_down(*l, why, res, "the database does not answer; nothing was written");
  };
  if (!d.line_name.empty()) {
    // A negative id is a database error and 0 no such line; ids above INT32_MAX are refused too,
    // as the job's line is an int.
    const int64_t id = app::line_by_name(db, d.line_name, &why);
    if (id < 0) return db_down();
    if (id == 0 || id > INT32_MAX) {
      problem(res, 422, "no line named '" + loggable(d.line_name) + "'", "line");
      return;
    }
    d.job.line = static_cast<int>(id);
  }

  app::Written w;
  std::string body;
  if (!idempotent) {
    w = app::write_job(db, d.job, true);
    // A refusal carries its own detail and field and answers 422; a database error answers as down
    // with w.db_error as the cause.
    if (w.result == app::Written::kRefused) {
      problem(res, 422, w.refusal.detail, w.refusal.field);
      return;
    }
    if (w.result == app::Written::kDbError) {
      why = w.db_error;
      return db_down();
    }
    body = accepted_body(w, d.job.due);
  } else {
    // The request's row and the job in one transaction: a second request
    // with the key waits on the row's lock, then finds it (and the first
    // answer) once the first commits, or takes the key itself when the
    // first rolled back.
    const std::string hash = app::sha256_hex(d.canonical);
    const std::string key_sql =
        "key_id=" + std::to_string(who->key_id) + " and idem_key='" + app::escape(db, idem) + "'";
    // A fresh or taken-over row starts with job 0 and an empty response until its job is written.
    const std::string fresh = "body_hash='" + hash + "',created=unix_timestamp(),job=0,response=''";
    const std::string expired = "created<unix_timestamp()-" + std::to_string(kIdempotencySeconds);
    bool done = false;
    // At most 10 attempts, sleeping 5, 10, ... 45 ms before attempts 1 to 9; running out answers
    // as if the database were down.
    for (int attempt = 0; attempt < 10 && !done; ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5 * attempt));
      // The claim of the key: a new row, or the row of an answer older
      // than 24 hours taken over.
      bool claimed =
          app::query(db, "start transaction", nullptr, &why) &&
          app::query(db,
                     "insert into api_idempotency set key_id=" + std::to_string(who->key_id) +
                         ",idem_key='" + app::escape(db, idem) + "'," + fresh,
                     nullptr, &why);
      if (!claimed) {
        // The error number is taken before the rollback, whose success would reset it.
        const unsigned err = mysql_errno(db);
        mysql_query(db, "rollback");
        // Deadlock and lock-wait timeout retry; a duplicate entry means the key's row exists and
        // is read below; any other error is reported as down.
        if (err == ER_LOCK_DEADLOCK || err == ER_LOCK_WAIT_TIMEOUT) continue;
        if (err != ER_DUP_ENTRY) return db_down();
        app::Table t;
        if (!app::query(db,
                        "select body_hash,job,response," + expired +
                            " from api_idempotency where " + key_sql,
                        &t, &why))
          return db_down();
        if (t.empty()) continue;  // its first request rolled back: try again
        // An expired row is taken over only if the update, repeating the expiry test, changes
        // exactly one row; if another request took it first, 0 rows change and the loop retries.
        if (t[0][3] == "1") {
          claimed = app::query(db, "start transaction", nullptr, &why) &&
                    app::query(db,
                               "update api_idempotency set " + fresh + " where " + key_sql +
                                   " and " + expired,
                               nullptr, &why) &&
                    mysql_affected_rows(db) == 1;
          if (!claimed) {
            mysql_query(db, "rollback");
            continue;
          }
        } else if (t[0][0] != hash) {
          problem(res, 422, "this Idempotency-Key was used with another body in the last 24 hours",
                  "Idempotency-Key");
          return;
        } else if (t[0][1] == "0") {
          continue;  // written with its job: not yet committed
        } else {
          // A replay returns the stored response with its job's Location and skips job_written.
          res.set_header("Idempotent-Replayed", "true");
          res.set_header("Location", "/v1/messages/" + t[0][1]);
          send_json(res, 202, t[0][2]);
          return;
        }
      }
      // Reached with the key claimed and its transaction still open, so the job, the row's job and
      // response, and the commit stand or fall together.
      w = app::write_job(db, d.job, true, true);
      if (w.result == app::Written::kRefused) {
        mysql_query(db, "rollback");
        problem(res, 422, w.refusal.detail, w.refusal.field);
        return;
      }
      if (w.result == app::Written::kWritten) {
        body = accepted_body(w, d.job.due);
        // Only a successful update and commit end the loop; a failure of either falls through to
        // the rollback below.
        if (app::query(db,
                       "update api_idempotency set job=" + std::to_string(w.job) + ",response='" +
                           app::escape(db, body) + "' where " + key_sql,
                       nullptr, &why) &&
            app::query(db, "commit", nullptr, &why)) {
          done = true;
          break;
        }
      } else {
        why = w.db_error;
      }
      // Deadlock and lock-wait timeout roll back the claim with the job and retry from a new
      // claim; any other error answers as down.
      const unsigned err = mysql_errno(db);
      mysql_query(db, "rollback");
      if (err != ER_LOCK_DEADLOCK && err != ER_LOCK_WAIT_TIMEOUT) return db_down();
    }
    if (!done) return db_down();
  }
  // The send engine loads it now; a job due later, at its reload then.
  job_written();
  res.set_header("Location", "/v1/messages/" + std::to_string(w.job));
  send_json(res, 202, body);
}

// A key without admin scope sees only its own jobs, and another key's job gets the same 404 as a
// missing one.
void Service::get_message(const httplib::Request& req, httplib::Response& res) {
  const auto who = caller(req, res, app::kScopeRead);
  if (!who) return;
  // A non-number or an id outside 1 to INT32_MAX is answered as no such message, 404.
  const auto id = parse_count(req.matches[1].str(), 1, INT32_MAX);
  if (!id) {
    problem(res, 404, "no message " + loggable(req.matches[1].str()));
    return;
  }
  // Only "0" turns the list off: the parameter present with any other value, even empty, turns it
  // on.
  const bool list = req.has_param("destinations") && req.get_param_value("destinations") != "0";
  int64_t after = 0, limit = 100;
  if (!page_params(req, res, "a destination's id", &after, &limit)) return;
  auto l = lease(res);
  if (!l) return;
  MYSQL* db = l->db();
  std::string why;
  auto db_down = [&] { database_down(*l, why, res); };
  const std::string ids = std::to_string(*id);
  app::Table m, s;
  // A key sees its own jobs only; admin sees every job.
  std::string sql =
      "select type,`over`,msg,due,ifnull(unix_timestamp(time),0) from message "
      "where id=" +
      ids;
  if ((who->scopes & app::kScopeAdmin) == 0) sql += " and api_key=" + std::to_string(who->key_id);
  if (!app::query(db, sql, &m, &why)) return db_down();
  if (m.empty()) return problem(res, 404, "no message " + ids);
  // One aggregate row: total, queued, sending, sent, failed and delivered; ifnull makes the sums 0
  // for a job with no destinations, where SUM gives NULL.
  if (!app::query(db,
                  "select count(*),ifnull(sum(`over`=0 and error_no is null and sending_line=0),0),"
                  "ifnull(sum(`over`=0 and error_no is null and sending_line<>0),0),"
                  "ifnull(sum(`over`=1),0),ifnull(sum(`over`=0 and error_no is not null),0),"
                  "ifnull(sum(`over`=1 and received<>0),0) from sends where messageid=" +
                      ids,
                  &s, &why))
    return db_down();
  const int over = atoi(m[0][1].c_str());
  const long total = atol(s[0][0].c_str()), queued = atol(s[0][1].c_str()),
             sending = atol(s[0][2].c_str());
  // Example: 5 destinations, 3 sent and 2 failed give queued+sending 0, so ended; over 0 with no
  // destinations is queued; over 2 is ended whatever the counts.
  const char* state = over == 2 || (total > 0 && queued + sending == 0) ? "ended"
                      : over == 0 && sending == 0                       ? "queued"
                                                                        : "sending";
  json j = {{"id", *id},
            {"state", state},
            {"text", m[0][2]},
            {"counts",
             {{"destinations", total},
              {"queued", queued},
              {"sending", sending},
              {"sent", atol(s[0][3].c_str())},
              {"failed", atol(s[0][4].c_str())},
              {"delivered", atol(s[0][5].c_str())}}}};
  if (atoll(m[0][3].c_str()) > 0) j["send_at"] = rfc3339(atoll(m[0][3].c_str()));
  if (list) {
    app::Table d;
    if (!app::query(db,
                    "select s.id,s.telnum,s.`over`,s.error_no,s.sending_line,s.received,s.mivoid,"
                    "ifnull(m.name,''),if(s.`over`=1,ifnull(unix_timestamp(s.time),0),0),"
                    "ifnull(unix_timestamp(s.delivered),0) from sends s left join mivo m on "
                    "m.id=s.mivoid where s.messageid=" +
                        ids + " and s.id>" + std::to_string(after) + " order by s.id limit " +
                        std::to_string(limit + 1),
                    &d, &why))
      return db_down();
    // limit+1 rows were fetched; the extra one only shows that another page exists and is dropped.
    const bool more = d.size() > static_cast<size_t>(limit);
    if (more) d.pop_back();
    json list_json = json::array();
    for (const auto& r : d) {
      // over=1 is sent, or delivered when received is not 0; otherwise a non-empty error_no is
      // failed, a sending line is sending, and the rest queued.
      const bool sent = r[2] == "1", failed = !sent && !r[3].empty();
      json e = {
          {"id", atoll(r[0].c_str())},
          {"number", r[1]},
          {"state", sent          ? (r[5] != "0" ? "delivered" : "sent")
                    : failed      ? "failed"
                    : r[4] != "0" ? "sending"
                                  : "queued"},
          {"error", r[3].empty() ? json(nullptr) : json(atoll(r[3].c_str()))},
          {"line", atoll(r[6].c_str()) > 0 ? json({{"id", atoll(r[6].c_str())}, {"name", r[7]}})
                                           : json(nullptr)},
          {"sent_at", r[8] != "0" ? json(rfc3339(atoll(r[8].c_str()))) : json(nullptr)},
          {"delivered_at", r[9] != "0" ? json(rfc3339(atoll(r[9].c_str()))) : json(nullptr)}};
      list_json.push_back(std::move(e));
    }
    j["destinations"] = std::move(list_json);
    // next resumes after the last id kept on this page, with the same limit.
    if (more)
      j["next"] = "/v1/messages/" + ids + "?destinations=1&after=" + d.back()[0] +
                  "&limit=" + std::to_string(limit);
  }
  send_json(res, 200, j.dump(-1, ' ', false, json::error_handler_t::replace));
}

}  // namespace zovezeri::api
