// The HTTP API's request decoding: a body of any bytes is a job, a 400 or
// a 422 naming the field, never more; a decoded job passes the submit
// path's checks and reads back the same from its canonical form; a time
// that parses prints back to the same moment.
#include <string>
#include <string_view>

#include "api/request.h"
#include "app/submit.h"
#include "base/text.h"
#include "fuzz/fuzz_target.h"

FUZZ_TARGET(api_request) {
  using namespace zovezeri;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  constexpr int64_t kNow = 1800000000;
  const api::DecodedMessage d = api::decode_message(body, kNow);
  if (d.status != 0 && d.status != 400 && d.status != 422) __builtin_trap();
  if (d.status != 0 && d.detail.empty()) __builtin_trap();
  if (d.status == 0) {
    if (app::check_job(d.job)) __builtin_trap();
    if (d.job.due < 0 || d.job.due > api::kLatestDue || (d.job.due != 0 && d.job.due <= kNow))
      __builtin_trap();
    const api::DecodedMessage again = api::decode_message(d.canonical, kNow);
    if (again.status != 0 || again.canonical != d.canonical || again.job.text != d.job.text ||
        again.job.numbers != d.job.numbers || again.job.due != d.job.due)
      __builtin_trap();
  }
  if (const auto t = api::parse_rfc3339(body)) {
    if (*t >= 0 && *t <= api::kLatestDue && api::parse_rfc3339(api::rfc3339(*t)) != *t)
      __builtin_trap();
  }
  if (const auto n = api::parse_count(body, 1, 1000); n && (*n < 1 || *n > 1000)) __builtin_trap();
  return 0;
}
