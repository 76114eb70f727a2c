// GET /v1/received?after=ID&limit=N: the received SMS, oldest first.
//
// The order is the rows' time, then their id, and a row is listed once it
// is kReceivedSettleSeconds old: on a cluster, rows commit out of id order
// (each node draws its own ids), but every row of a given time is in once
// that time is settled, so a reader that goes on after the last id it got
// never skips one. The cursor is that id: the next page starts after its
// row's (time, id).
#include <nlohmann/json.hpp>

#include "api/problem.h"
#include "api/request.h"
#include "api/service.h"
#include "hooks/webhook_store.h"
#include "base/text.h"

namespace zovezeri::api {

using nlohmann::json;

void Service::get_received(const httplib::Request& req, httplib::Response& res) {
  const auto who = caller(req, res, app::kScopeRead);
  if (!who) return;
  int64_t after = 0, limit = 100;
  if (!page_params(req, res, "a received SMS's id", &after, &limit)) return;
  auto l = lease(res);
  if (!l) return;
  MYSQL* db = l->db();
  std::string why;
  auto db_down = [&] { database_down(*l, why, res); };
  std::string from;
  if (after > 0) {
    // The cursor's row; if it was deleted, the nearest one before it (a
    // row may come twice then, but none is skipped).
    app::Table c;
    if (!app::query(db,
                    "select date_format(time,'%Y-%m-%d %H:%i:%s'),id from receive where id<=" +
                        std::to_string(after) + " and time is not null order by id desc limit 1",
                    &c, &why))
      return db_down();
    if (!c.empty()) {
      from = " and (time>'" + app::escape(db, c[0][0]) + "' or (time='" + app::escape(db, c[0][0]) +
             "' and id>" + c[0][1] + "))";
    }
  }
  app::Table rows;
  if (!app::query(db,
                  "select id,mivoid,mivoname,srcnum,msg,unix_timestamp(time),srcname,srcid from "
                  "receive where time is not null and time<=now()-interval " +
                      std::to_string(kReceivedSettleSeconds) + " second" + from +
                      " order by time,id limit " + std::to_string(limit + 1),
                  &rows, &why))
    return db_down();
  const bool more = rows.size() > static_cast<size_t>(limit);
  if (more) rows.pop_back();
  json list = json::array();
  for (const auto& r : rows) {
    list.push_back({{"id", atoll(r[0].c_str())},
                    {"line", {{"id", atoll(r[1].c_str())}, {"name", r[2]}}},
                    {"sender", r[3]},
                    {"text", r[4]},
                    {"received_at", rfc3339(atoll(r[5].c_str()))},
                    {"contact", r[7] != "0" ? json(r[6]) : json(nullptr)}});
  }
  json j = {{"received", std::move(list)},
            {"after", rows.empty() ? after : atoll(rows.back()[0].c_str())},
            {"more", more}};
  send_json(res, 200, j.dump(-1, ' ', false, json::error_handler_t::replace));
}

void Service::get_lines(const httplib::Request& req, httplib::Response& res) {
  const auto who = caller(req, res, app::kScopeRead);
  if (!who) return;
  auto l = lease(res);
  if (!l) return;
  std::string why;
  app::Table rows;
  if (!app::query(l->db(),
                  "select id,name,alive,`signal`,provider,remain_count,remain_count_d,instance,"
                  "gsm_status from mivo order by id",
                  &rows, &why))
    return database_down(*l, why, res);
  auto allowance = [](const std::string& v) {
    const long n = atol(v.c_str());
    return n < 0 ? json(nullptr) : json(n);
  };
  json list = json::array();
  for (const auto& r : rows) {
    list.push_back({{"id", atoll(r[0].c_str())},
                    {"name", r[1]},
                    {"online", r[2] != "0"},
                    {"gsm_status", r[8]},
                    {"signal", atol(r[3].c_str())},
                    {"provider", atol(r[4].c_str())},
                    {"allowance_left", {{"total", allowance(r[5])}, {"today", allowance(r[6])}}},
                    {"instance", r[7].empty() ? json(nullptr) : json(r[7])}});
  }
  send_json(
      res, 200,
      json({{"lines", std::move(list)}}).dump(-1, ' ', false, json::error_handler_t::replace));
}

}  // namespace zovezeri::api

namespace zovezeri::api {

// The web-hook events given up: at most this many listed.
constexpr size_t kFailedHooksListed = 1000;

void Service::get_failed_hooks(const httplib::Request& req, httplib::Response& res) {
  const auto who = caller(req, res, app::kScopeAdmin);
  if (!who) return;
  auto l = lease(res);
  if (!l) return;
  std::string why;
  const std::string list = webhooks_failed_json(l->db(), kFailedHooksListed, &why);
  if (list.empty()) return database_down(*l, why, res);
  res.set_content("{\"events\":" + list + "}", "application/json");
}

void Service::resend_hook(const httplib::Request& req, httplib::Response& res) {
  const auto who = caller(req, res, app::kScopeAdmin);
  if (!who) return;
  auto l = lease(res);
  if (!l) return;
  const std::string id = req.matches[1];
  std::string why;
  if (!webhook_resend(l->db(), id, time(nullptr), &why)) {
    // Refused by the database, or no such event given up: the error number
    // tells them apart.
    if (mysql_errno(l->db()) != 0) return database_down(*l, why, res);
    return problem(res, 404, "no web-hook event given up has this id", "id");
  }
  res.status = 202;
  res.set_content(json{{"resent", id}}.dump(), "application/json");
}

void Service::get_metrics(const httplib::Request&, httplib::Response& res) {
  std::string page =
      "# HELP zovezeri_api_auth_failures_total Requests refused for a missing, unknown or "
      "revoked key.\n# TYPE zovezeri_api_auth_failures_total counter\n"
      "zovezeri_api_auth_failures_total " +
      std::to_string(auth_failures()) + "\n";
  if (hook_metrics_) page += hook_metrics_();
  if (more_metrics_) page += more_metrics_();
  res.set_content(page, "text/plain; version=0.0.4");
}

}  // namespace zovezeri::api
