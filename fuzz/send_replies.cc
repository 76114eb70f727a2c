// The replies of both send dialogues: the send engine's
// "<keyword> <send id> <sends id> [<SMS number>]" with its error after the
// first colon, and the scheduler dialogue's arguments after the keyword.
#include <string>

#include "fuzz/fuzz_target.h"
#include "outbound/dialogue.h"
#include "outbound/send_engine.h"

FUZZ_TARGET(send_replies) {
  using namespace zovezeri;
  const std::string in(reinterpret_cast<const char*>(data), size);
  const SendReply r = parse_send_reply(in.data(), in.size());
  if (r.cmd.size() > 63 || r.error_no == 0) __builtin_trap();

  const DialogueArgs a = parse_dialogue_args(in.c_str());
  if (a.after_send_id < in.c_str() || a.after_send_id > in.c_str() + in.size()) __builtin_trap();
  // An error number is only ever read behind a colon (an SMS number before
  // it may be read too, as the send engine reads both).
  if (a.error_no && in.find(':') == std::string::npos) __builtin_trap();
  return 0;
}
