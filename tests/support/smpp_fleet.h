// What the SMPP tests with real processes share: the server with SMPP and
// native web-hooks on (no php started for each result), fleet_sim's lines
// logged in, and zovezeri-api serving SMPP with one account.
#pragma once

#include <memory>
#include <string>

#include "support/api_process.h"
#include "support/fleet_process.h"
#include "support/server_process.h"
#include "support/test_db.h"

namespace zovezeri::testing {

struct SmppFleet {
  explicit SmppFleet(const std::string& tag);
  // Starts the server, `lines` lines that keep going for `seconds`, and
  // zovezeri-api, and adds the account `account` with `scopes`. Its
  // failures are fatal: call it inside ASSERT_NO_FATAL_FAILURE.
  void start(int lines, int seconds, const std::string& account, const std::string& scopes);

  TestDb db;
  const int smpp_port;
  ServerProcess server;
  std::unique_ptr<FleetProcess> fleet;
  std::unique_ptr<ApiProcess> api;
  std::string password;  // the account's SMPP password
};

}  // namespace zovezeri::testing
