// zovezeri-api as a subprocess on a free loopback TCP port, with a settings
// file of its own (the database's account, the server's UDP port), and the
// requests a client makes to it, sent with curl.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace zovezeri::testing {

class ApiProcess {
 public:
  // `dbname`: the database; `server_port`: the UDP port it tells "CRON2";
  // `extra`: more lines of the settings file (after $apiport, so they may
  // replace it); `ready`: the log text awaited before the constructor
  // returns (up to 10 s).
  ApiProcess(const std::string& dbname, int server_port, const std::string& extra = "",
             const std::string& ready = "serving HTTP");
  ~ApiProcess();
  ApiProcess(const ApiProcess&) = delete;
  ApiProcess& operator=(const ApiProcess&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  std::string url(const std::string& path) const;
  const std::string& settings() const { return settings_; }
  // Its standard error so far.
  std::string log() const;
  // Whether it still runs.
  bool running();
  // SIGTERM, then waits; its exit status (-1 when it did not exit by itself).
  int terminate();

 private:
  std::string dir_, settings_;
  int port_ = 0;
  pid_t pid_ = -1;
};

struct HttpReply {
  int status = 0;
  std::string type;  // Content-Type
  std::string body;
  std::string headers;
};

// One request with curl: `body` sent as it is (from a file) when not empty.
HttpReply http(const std::string& method, const std::string& url, const std::string& body = "",
               const std::vector<std::string>& headers = {});

// A key made with `zovezeri_ctl key add NAME --scope SCOPES`.
std::string make_key(const std::string& settings, const std::string& name,
                     const std::string& scopes = "send,read");

}  // namespace zovezeri::testing
