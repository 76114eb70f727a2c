// What the SMPP server reads and writes: a submitted text becomes a job of
// one destination through the shared submit path (src/app/submit.h), with
// the ids of its held parts beside it; a message id is read back as the
// destination's state, or cancelled while no line has taken it.
//
// Every function uses the connection it is given, on the caller's thread.
#pragma once

#include <mysql.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zovezeri::smpp {

struct SubmitOutcome {
  uint32_t status = 0;     // an ESME_ code: ESME_ROK once the row is committed
  std::string message_id;  // the destination's id
  std::string why;         // the database's error, or what was refused
};

struct Submitted {
  int64_t key_id = 0;
  std::string number;  // destination_addr
  std::string text;    // UTF-8
  // The message ids already given to the held parts of a concatenated
  // text, kept with the destination in the same transaction.
  std::vector<std::string> part_ids;
  uint8_t registered_delivery = 0;  // kept (with source_addr) when not 0
  std::string source_addr;
};

// Writes a job of one destination for the account.
SubmitOutcome submit_text(MYSQL* db, const Submitted& s);

struct QueryOutcome {
  uint32_t status = 0;  // ESME_ROK, ESME_RQUERYFAIL (no such message), ESME_RSYSERR
  uint8_t state = 0;    // message_state
  uint8_t error = 0;    // error_code
  std::string final_date;
  std::string why;
};

// The state of the account's message `message_id` (a destination's id, or
// a part's id).
QueryOutcome query_message(MYSQL* db, int64_t key_id, std::string_view message_id);

// Cancels the account's message while no line has it: ESME_ROK,
// ESME_RCANCELFAIL (no such message, or taken or ended already), or
// ESME_RSYSERR.
uint32_t cancel_message(MYSQL* db, int64_t key_id, std::string_view message_id, std::string* why);

// A part's message id: "p" and 16 hex digits from the random source.
std::string new_part_id();

// An SMPP absolute time, "YYMMDDhhmmss000+" (UTC), of a Unix time.
std::string smpp_time(int64_t unix_time);

}  // namespace zovezeri::smpp
