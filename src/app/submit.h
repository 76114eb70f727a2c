// The submit path every application door shares (`zovezeri_ctl send`,
// `POST /v1/messages`): the checks of a job, its rows as the web interface
// writes them (a type-100 `message` row and one `sends` row per number, in
// one transaction, so the send engine never loads half a job), and the
// addresses of the live server instances that are told "CRON2".
#pragma once

#include <mysql.h>
#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/sql.h"

namespace zovezeri::app {

// A job holds at most this many destinations.
inline constexpr size_t kMaxDestinations = 100000;
// The longest destination number (the width of `sends.telnum`).
inline constexpr size_t kMaxNumber = 64;
// The longest text: what "MSG <send id> <length> <text>\n" carries in the
// send engine's 1,200-byte datagram buffer; a longer one would be refused
// by the engine (error 413).
inline constexpr size_t kMaxTextBytes = 1177;
// A server instance whose heartbeat is older than this is not told.
inline constexpr int kLiveInstanceSeconds = 30;

// Digits with an optional leading '+', 1 to kMaxNumber bytes.
bool valid_number(std::string_view n);

struct Job {
  std::string text;
  std::vector<std::string> numbers;
  int provider = 0;  // only lines of this provider; 0: any
  int line = 0;      // only the line with this id in mivo; 0: any
  // Not sent before this moment (Unix time); 0: at once.
  int64_t due = 0;
  // The API key that made the job (its `api_key.id`); 0: none (the tool).
  int64_t owner_key = 0;
};

// What is wrong with a job: the field ("text", "to", "to[3]", "line"...)
// and a sentence about it.
struct Refusal {
  std::string field;
  std::string detail;
};

// The checks that need no database: a text of 1 to kMaxTextBytes bytes of
// UTF-8, 1 to kMaxDestinations valid numbers.
std::optional<Refusal> check_job(const Job& job);

struct Written {
  enum Result { kWritten, kRefused, kDbError } result = kDbError;
  Refusal refusal;       // kRefused
  std::string db_error;  // kDbError
  int64_t job = 0;
  std::vector<int64_t> destinations;  // the `sends` ids, in the numbers' order
};

// Checks `job` (check_job, and that its line exists), then writes its rows
// in one transaction of its own, or, with `in_transaction`, inside the
// caller's open one (which the caller commits or rolls back). The
// destinations' ids are read back when `want_ids`.
Written write_job(MYSQL* db, const Job& job, bool want_ids, bool in_transaction = false);

// The line's id in mivo for a name (exact, byte for byte); 0 when there
// is none, -1 on a database error (in *why).
int64_t line_by_name(MYSQL* db, std::string_view name, std::string* why);

// The server instances to tell "CRON2": the addresses the live instances
// wrote to their heartbeat rows when there are several, else `server`
// (the address of the one instance, from the settings or the command
// line).
std::vector<sockaddr_in> instances_to_tell(MYSQL* db, const sockaddr_in& server);

// "CRON2" to each address from one socket, waiting up to `timeout_ms` for
// their "OK"; the number that answered.
size_t tell_cron2(const std::vector<sockaddr_in>& to, int timeout_ms);

// 127.0.0.1 at `port`.
sockaddr_in loopback(int port);

}  // namespace zovezeri::app
