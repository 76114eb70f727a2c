/*
 * Turns a POST body into a job plus a canonical form, and provides helpers for RFC 3339 times and
 * bounded query numbers. decode_message parses the JSON and walks its members, checking each known
 * field's type and range. It returns on the first fault with a status, the field's name and a
 * sentence. Only after every member passes do the required-field checks and app::check_job run,
 * and only then is canonical filled. parse_rfc3339 and rfc3339 convert between text and Unix
 * seconds in UTC.
 */
#include "api/request.h"

#include <ctime>
#include <nlohmann/json.hpp>

#include "base/text.h"

namespace zovezeri::api {

using nlohmann::json;

namespace {

// Reads exactly n decimal digits starting at `at`, so "2027" gives 2027 and "20x7" gives none; a
// run past the end also gives none. Callers ask for four digits at most, so the int cannot
// overflow.
std::optional<int> digits(std::string_view s, size_t at, size_t n) {
  if (at + n > s.size()) return std::nullopt;
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// A refusal carries only status, field and detail; its job, line_name and canonical stay empty.
DecodedMessage refuse(int status, std::string field, std::string detail) {
  DecodedMessage d;
  d.status = status;
  d.field = std::move(field);
  d.detail = std::move(detail);
  return d;
}

}  // namespace

std::optional<int64_t> parse_rfc3339(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)
  if (s.size() < 20 || s.size() > 40) return std::nullopt;
  // Fixed positions: year 0-3, month 5-6, day 8-9, hour 11-12, minute 14-15, second 17-18; the
  // length check above makes every position exist.
  const auto y = digits(s, 0, 4), mo = digits(s, 5, 2), d = digits(s, 8, 2), h = digits(s, 11, 2),
             mi = digits(s, 14, 2), se = digits(s, 17, 2);
  if (!y || !mo || !d || !h || !mi || !se || s[4] != '-' || s[7] != '-' ||
      (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || s[13] != ':' || s[16] != ':')
    return std::nullopt;
  // Second 60 is let through for a leap second; years before 1970 are refused.
  if (*y < 1970 || *mo < 1 || *mo > 12 || *d < 1 || *h > 23 || *mi > 59 || *se > 60)
    return std::nullopt;
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (*y % 4 == 0 && *y % 100 != 0) || *y % 400 == 0;
  // February gains a day in leap years: 2028-02-29 passes, while 2027-02-29 and 2100-02-29 do not.
  if (*d > kDays[*mo - 1] + (*mo == 2 && leap ? 1 : 0)) return std::nullopt;
  size_t at = 19;
  // An optional fraction of 1 to 9 digits is checked but not used, since the result is whole
  // seconds.
  if (at < s.size() && s[at] == '.') {
    ++at;
    const size_t start = at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
    if (at == start || at - start > 9) return std::nullopt;
  }
  int offset = 0;
  // 'Z' counts only as the last character, and an offset must be exactly "+HH:MM" or "-HH:MM"
  // ending the text; anything else after the seconds is refused.
  if (at < s.size() && (s[at] == 'Z' || s[at] == 'z') && at + 1 == s.size()) {
  } else if (at + 6 == s.size() && (s[at] == '+' || s[at] == '-') && s[at + 3] == ':') {
    const auto oh = digits(s, at + 1, 2), om = digits(s, at + 4, 2);
    if (!oh || !om || *oh > 23 || *om > 59) return std::nullopt;
    // Offset in seconds, negative west of UTC: "+02:00" gives 7200.
    offset = (*oh * 60 + *om) * 60 * (s[at] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = *y - 1900;
  tm.tm_mon = *mo - 1;
  tm.tm_mday = *d;
  tm.tm_hour = *h;
  tm.tm_min = *mi;
  // A leap second is read as the second before it.
  tm.tm_sec = *se == 60 ? 59 : *se;
  // timegm reads the fields as UTC, and subtracting the offset moves local time to UTC:
  // "2027-01-01T09:00:00+02:00" gives the Unix time of 07:00:00Z.
  return static_cast<int64_t>(timegm(&tm)) - offset;
}

std::string rfc3339(int64_t t) {
  const time_t tt = static_cast<time_t>(t);
  std::tm tm{};
  // Formats in UTC with a Z, so the text reads back through parse_rfc3339 to the same second for
  // times from 1970 on.
  gmtime_r(&tt, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::optional<int64_t> parse_count(std::string_view text, int64_t min, int64_t max) {
  // Eighteen digits at most keep v below the int64 limit, and no sign is accepted, so "-1" is
  // refused whatever min is.
  if (text.empty() || text.size() > 18) return std::nullopt;
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v < min || v > max) return std::nullopt;
  return v;
}

DecodedMessage decode_message(std::string_view body, int64_t now) {
  json j;
  try {
    j = json::parse(body.begin(), body.end());
  } catch (const json::parse_error& e) {
    // The library's sentence names the byte and what it expected there
    // (invalid UTF-8 included: JSON is UTF-8).
    return refuse(400, "", std::string("the body is not JSON: ") + e.what());
  } catch (const json::exception& e) {
    // A number past what a double holds (1e999): JSON, but not readable.
    return refuse(400, "", std::string("the body cannot be read: ") + e.what());
  }
  // A body that is JSON but not an object (an array, a number) is 422 rather than 400.
  if (!j.is_object()) return refuse(422, "", "the body is a JSON object");
  DecodedMessage d;
  bool have_to = false, have_text = false;
  // The object's members come in sorted key order; any unknown name refuses the whole body.
  for (const auto& [name, v] : j.items()) {
    if (name == "to") {
      if (!v.is_array()) return refuse(422, "to", "a list of numbers (strings)");
      if (v.size() > app::kMaxDestinations)
        return refuse(422, "to",
                      strprintf("%zu numbers; a job holds at most %zu (split them over several "
                                "jobs)",
                                v.size(), app::kMaxDestinations));
      d.job.numbers.reserve(v.size());
      for (size_t i = 0; i < v.size(); ++i) {
        // The index names the first element that is not a string, e.g. "to[3]".
        if (!v[i].is_string())
          return refuse(422, strprintf("to[%zu]", i), "a number is a string (\"+15550100\")");
        d.job.numbers.push_back(v[i].get<std::string>());
      }
      have_to = true;
    } else if (name == "text") {
      if (!v.is_string()) return refuse(422, "text", "the text is a string");
      d.job.text = v.get<std::string>();
      have_text = true;
    } else if (name == "provider") {
      // The range is checked on the int64 value before narrowing, so the cast to int loses
      // nothing.
      if (!v.is_number_integer() || v.get<int64_t>() < 0 || v.get<int64_t>() > INT32_MAX)
        return refuse(422, "provider", "a provider's id: a whole number, 0 (any) or more");
      d.job.provider = static_cast<int>(v.get<int64_t>());
    } else if (name == "line") {
      // A name goes to line_name and leaves job.line as it was; an id goes to job.line and leaves
      // line_name empty.
      if (v.is_string()) {
        const std::string& s = v.get_ref<const std::string&>();
        if (s.empty() || s.size() > 64)
          return refuse(422, "line", "a line's name is 1 to 64 bytes");
        d.line_name = s;
      } else if (v.is_number_integer() && v.get<int64_t>() >= 1 && v.get<int64_t>() <= INT32_MAX) {
        d.job.line = static_cast<int>(v.get<int64_t>());
      } else {
        return refuse(422, "line",
                      "a line's name (a string) or its id (a whole number, 1 or more)");
      }
    } else if (name == "send_at") {
      const auto t = v.is_string() ? parse_rfc3339(v.get_ref<const std::string&>()) : std::nullopt;
      if (!t)
        return refuse(422, "send_at", "a date and time as RFC 3339 (\"2027-01-01T09:00:00Z\")");
      if (*t > kLatestDue) return refuse(422, "send_at", "at most " + rfc3339(kLatestDue));
      // A time already reached gives due 0; a later one is kept as it is.
      d.job.due = *t > now ? *t : 0;
    } else {
      // The unknown name is echoed back, cut to 64 bytes by utf8_cut.
      return refuse(422, std::string(utf8_cut(name, 64)),
                    "not a field of a message (to, text, provider, line, send_at)");
    }
  }
  if (!have_to) return refuse(422, "to", "missing: the numbers to send to");
  if (!have_text) return refuse(422, "text", "missing: the text to send");
  // check_job's own refusal is passed on as a 422 under the field it names.
  if (auto refusal = app::check_job(d.job)) return refuse(422, refusal->field, refusal->detail);
  // dump() without an indent writes the members in sorted order with no blanks, so bodies that
  // differ only in member order or spacing give the same text.
  d.canonical = j.dump();
  return d;
}

}  // namespace zovezeri::api
