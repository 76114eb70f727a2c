/*
 * Reads and changes the given-up rows of `webhook_delivery` on the caller's connection.
 * webhooks_failed_json lists rows in state 2 as JSON, and webhook_resend puts one back to waiting.
 * Both send their SQL through run, which copies mysql_error into `*why` when the caller passes it.
 */
#include "hooks/webhook_store.h"

#include <nlohmann/json.hpp>
#include <vector>

namespace zovezeri {
namespace {

bool run(MYSQL* db, const std::string& sql, std::string* why) {
  if (mysql_real_query(db, sql.data(), sql.size()) == 0) return true;
  if (why != nullptr) *why = mysql_error(db);
  return false;
}

std::string escaped(MYSQL* db, const std::string& s) {
  // Escaping at most doubles each byte, plus the terminator; n is the escaped length without it.
  std::vector<char> out(2 * s.size() + 1);
  const unsigned long n = mysql_real_escape_string(db, out.data(), s.data(), s.size());
  return std::string(out.data(), n);
}

}  // namespace

std::string webhooks_failed_json(MYSQL* db, size_t limit, std::string* why) {
  const std::string sql =
      "select event_id,url_kind,attempts,created,last_status,last_error,payload from "
      "webhook_delivery where state=2 order by created,event_id limit " +
      std::to_string(limit);
  if (!run(db, sql, why)) return "";
  MYSQL_RES* res = mysql_store_result(db);
  if (res == nullptr) {
    if (why != nullptr) *why = mysql_error(db);
    return "";
  }
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  while (MYSQL_ROW row = mysql_fetch_row(res)) {
    const unsigned long* len = mysql_fetch_lengths(res);
    const std::string id = row[0] != nullptr ? row[0] : "";
    const std::string payload = row[6] != nullptr ? std::string(row[6], len[6]) : "";
    // Parsing throws nothing here; a payload that is not JSON comes back discarded and is listed
    // as a plain string instead.
    nlohmann::ordered_json body = nlohmann::ordered_json::parse(payload, nullptr, false);
    list.push_back({{"id", id},
                    {"type", id.substr(0, id.rfind('.'))},
                    {"url", row[1] != nullptr && row[1][0] == '0' ? "recv" : "send"},
                    {"attempts", strtoll(row[2] != nullptr ? row[2] : "0", nullptr, 10)},
                    {"first_taken", strtoll(row[3] != nullptr ? row[3] : "0", nullptr, 10)},
                    {"last_status", strtoll(row[4] != nullptr ? row[4] : "0", nullptr, 10)},
                    {"last_error", row[5] != nullptr ? std::string(row[5], len[5]) : ""},
                    {"payload", body.is_discarded() ? nlohmann::ordered_json(payload) : body}});
  }
  mysql_free_result(res);
  // Invalid UTF-8 in a payload or error is replaced rather than making dump throw.
  return list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool webhook_resend(MYSQL* db, const std::string& event_id, int64_t now, std::string* why) {
  const std::string sql =
      "update webhook_delivery set state=0,attempts=0,next_at=" + std::to_string(now) +
      ",created=" + std::to_string(now) + ",last_error='' where state=2 and event_id='" +
      escaped(db, event_id) + "'";
  if (!run(db, sql, why)) return false;
  // Only a row in state 2 with this id matches, so 0 rows means the id is unknown or not given up.
  const bool done = mysql_affected_rows(db) == 1;
  if (!done && why != nullptr) *why = "no given-up event " + event_id;
  return done;
}

}  // namespace zovezeri
