// Errors as problem documents (RFC 9457, application/problem+json): the
// status, its title, what is wrong and, for a request's field, its name.
#pragma once

#include <httplib.h>

#include <string>

namespace zovezeri::api {

void problem(httplib::Response& res, int status, const std::string& detail,
             const std::string& field = "");

// The status's title ("Unprocessable Content" for 422).
const char* status_title(int status);

// JSON for `res` with `status`.
void send_json(httplib::Response& res, int status, const std::string& body);

}  // namespace zovezeri::api
