// The installed programs are built hardened, as Debian asks: position
// independent, full RELRO with immediate binding, a stack protector and
// fortified libc calls (the last two checked outside the sanitizer build,
// which leaves fortification to the sanitizers).
#include <gtest/gtest.h>

#include <string>

#include "support/command.h"

namespace zovezeri::testing {
namespace {

TEST(Hardening, ServerAndToolsAreBuiltHardened) {
  for (const std::string& binary : {std::string(ZOVEZERI_BINARY), build_dir() + "/zovezeri_ctl"}) {
    SCOPED_TRACE(binary);
    const CommandResult r = run_command({"readelf", "-W", "-h", "-l", "-d", "--dyn-syms", binary});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string& out = r.out;
    EXPECT_NE(out.find("DYN ("), std::string::npos)
        << "not PIE";
    EXPECT_NE(out.find("GNU_RELRO"), std::string::npos) << "no RELRO";
    EXPECT_TRUE(out.find("BIND_NOW") != std::string::npos ||
                out.find("Flags: NOW") != std::string::npos)
        << "no immediate binding";
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_NE(out.find("__stack_chk_fail"), std::string::npos) << "no stack protector";
    EXPECT_NE(out.find("_chk@"), std::string::npos) << "no fortified call";
#endif
  }
}

}  // namespace
}  // namespace zovezeri::testing
