/*
 * Brings up the shared SMPP setup in a fixed order: the server with an SMPP port and native
 * web-hooks, fleet_sim's lines, zovezeri-api, then an account key. Each step waits for the one
 * before it. A failed assertion returns from start at once and leaves the later members empty.
 */
#include "support/smpp_fleet.h"

#include <gtest/gtest.h>

#include "support/command.h"
#include "support/udp_peer.h"

namespace zovezeri::testing {

SmppFleet::SmppFleet(const std::string& tag)
    : db(tag), smpp_port(free_tcp_port()), server(db.name()) {}

void SmppFleet::start(int lines, int seconds, const std::string& account,
                      const std::string& scopes) {
  server.set_setting("$smppport", std::to_string(smpp_port));
  server.set_setting("$webhooks", "native");
  server.start();
  ASSERT_TRUE(server.wait_serving(10000)) << server.stderr_text();
  const std::string n = std::to_string(lines);
  fleet = std::make_unique<FleetProcess>(
      server, std::vector<std::string>{"--lines", n, "--create", "--rate", "0", "--keepalive", "2",
                                       "--duration", std::to_string(seconds)});
  // Waits up to 20 seconds for `lines` alive lines in LOGIN.
  ASSERT_TRUE(
      db.wait_zero("select " + n + "-count(*) from mivo where alive=1 and gsm_status='LOGIN'", 20));
  api = std::make_unique<ApiProcess>(
      db.name(), server.port(), "$smppport='" + std::to_string(smpp_port) + "';\n", "serving SMPP");
  const CommandResult k = run_command({build_dir() + "/zovezeri_ctl", "-c", api->settings(), "key",
                                       "add", account, "--scope", scopes});
  ASSERT_EQ(k.status, 0) << k.err;
  // The password is the 8 characters after the first newline of zovezeri_ctl's output.
  password = k.out.substr(k.out.find('\n') + 1, 8);
}

}  // namespace zovezeri::testing
