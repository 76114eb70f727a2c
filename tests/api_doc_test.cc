// docs/api.yaml is an OpenAPI 3.1 document that Redocly's linter passes,
// and it describes every route zovezeri-api serves. The linter comes from
// npm into a folder of the build's own; without the registry the test is
// skipped, saying so.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "support/command.h"

namespace zovezeri::testing {
namespace {

std::string doc() { return std::string(ZOVEZERI_SOURCE_DIR) + "/docs/api.yaml"; }

TEST(ApiDoc, LintPasses) {
  const std::string dir = build_dir() + "/npm-redocly";
  const std::string bin = dir + "/node_modules/.bin/redocly";
  if (access(bin.c_str(), X_OK) != 0) {
    const CommandResult npm = run_command(
        {"npm", "install", "--no-audit", "--no-fund", "--prefix", dir, "@redocly/cli"}, {}, 300000);
    if (npm.status != 0)
      GTEST_SKIP() << "npm could not install @redocly/cli (no registry?): " << npm.err;
  }
  const CommandResult r = run_command({bin, "lint", doc()}, {}, 120000);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE((r.out + r.err).find("Your API description is valid"), std::string::npos)
      << r.out << r.err;
}

TEST(ApiDoc, NamesEveryRoute) {
  std::ifstream in(doc());
  std::stringstream s;
  s << in.rdbuf();
  for (const char* route : {"  /v1/messages:", "  /v1/messages/{id}:", "  /v1/received:",
                            "  /v1/lines:", "  /v1/health:"})
    EXPECT_NE(s.str().find(std::string("\n") + route + "\n"), std::string::npos) << route;
}

}  // namespace
}  // namespace zovezeri::testing
