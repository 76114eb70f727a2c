/*
 * Builds HTTP answers: problem sets the status and an application/problem+json body whose title
 * comes from status_title, adds the field name when one is given and a Bearer challenge on 401;
 * send_json sets a status and passes a JSON body on as given.
 */
#include "api/problem.h"

#include <nlohmann/json.hpp>

namespace zovezeri::api {

const char* status_title(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 413:
      return "Content Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 422:
      return "Unprocessable Content";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      // Unlisted codes fall back by class: 502 gives "Server Error", 429 "Client Error".
      return status >= 500 ? "Server Error" : "Client Error";
  }
}

void problem(httplib::Response& res, int status, const std::string& detail,
             const std::string& field) {
  nlohmann::json p = {{"type", "about:blank"},
                      {"title", status_title(status)},
                      {"status", status},
                      {"detail", detail}};
  // An empty field is left out of the document rather than sent as an empty string.
  if (!field.empty()) p["field"] = field;
  res.status = status;
  // Texts quoted from the request may hold any byte: replaced, never thrown.
  res.set_content(p.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                  "application/problem+json");
  if (status == 401) res.set_header("WWW-Authenticate", "Bearer");
}

void send_json(httplib::Response& res, int status, const std::string& body) {
  res.status = status;
  // The body is not parsed or checked here; the caller's text goes out as is.
  res.set_content(body, "application/json");
}

}  // namespace zovezeri::api
