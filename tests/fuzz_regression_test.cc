// The fuzz targets in the ordinary builds: each replays its seed corpus and
// every input that ever crashed it (fuzz/regressions/<target>/), so a fault
// the fuzzer found stays found.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

int fuzz_dispatch(const uint8_t* data, size_t size);
int fuzz_keepalive(const uint8_t* data, size_t size);
int fuzz_fields(const uint8_t* data, size_t size);
int fuzz_config(const uint8_t* data, size_t size);
int fuzz_ussd(const uint8_t* data, size_t size);
int fuzz_balance(const uint8_t* data, size_t size);
int fuzz_send_replies(const uint8_t* data, size_t size);
int fuzz_api_request(const uint8_t* data, size_t size);
int fuzz_smpp_pdu(const uint8_t* data, size_t size);

namespace {

std::vector<std::string> inputs(const std::string& target) {
  std::vector<std::string> out;
  for (const char* kind : {"corpus", "regressions"}) {
    const std::string dir = std::string(ZOVEZERI_SOURCE_DIR) + "/fuzz/" + kind + "/" + target;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) continue;
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream in(dir + "/" + e->d_name, std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      out.push_back(ss.str());
    }
    closedir(d);
  }
  return out;
}

void replay(const std::string& target, int (*fn)(const uint8_t*, size_t)) {
  const std::vector<std::string> all = inputs(target);
  EXPECT_FALSE(all.empty()) << target;
  for (const std::string& in : all) {
    EXPECT_EQ(fn(reinterpret_cast<const uint8_t*>(in.data()), in.size()), 0);
  }
  // The edges no corpus needs to carry.
  const std::string edges[] = {"", std::string(1, '\0'), std::string(4000, 'x'),
                               std::string(3500, ';'), "\xff\xfe\xfd"};
  for (const std::string& in : edges) fn(reinterpret_cast<const uint8_t*>(in.data()), in.size());
}

TEST(FuzzRegression, Dispatch) { replay("dispatch", fuzz_dispatch); }
TEST(FuzzRegression, Keepalive) { replay("keepalive", fuzz_keepalive); }
TEST(FuzzRegression, Fields) { replay("fields", fuzz_fields); }
TEST(FuzzRegression, Config) { replay("config", fuzz_config); }
TEST(FuzzRegression, ApiRequest) { replay("api_request", fuzz_api_request); }
TEST(FuzzRegression, SmppPdu) { replay("smpp_pdu", fuzz_smpp_pdu); }
// The files in `dir` whose name begins with `prefix` and whose content
// holds `marker`.
std::vector<std::string> files_holding(const std::string& dir, const std::string& prefix,
                                       const std::string& marker) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (std::string(e->d_name).rfind(prefix, 0) != 0) continue;
      std::ifstream in(dir + "/" + e->d_name, std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      if (ss.str().find(marker) != std::string::npos) out.push_back(dir + "/" + e->d_name);
    }
    closedir(d);
  }
  return out;
}

// Runs of the config target leave no settings file behind, in $TMPDIR or
// in /tmp: no file there holds what the runs were given.
TEST(FuzzRegression, ConfigLeavesNoFileBehind) {
  char dir[] = "/tmp/zovezeri-fuzz-tmpdir-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string marker = "fuzz-" + std::to_string(getpid()) + "-" + std::to_string(time(nullptr));
  const std::string in = "$dbname='" + marker + "';\n$mivocronport='1';\n";
  setenv("TMPDIR", dir, 1);
  for (int i = 0; i < 3; ++i) fuzz_config(reinterpret_cast<const uint8_t*>(in.data()), in.size());
  unsetenv("TMPDIR");
  EXPECT_EQ(files_holding(dir, "", marker), std::vector<std::string>{});
  EXPECT_EQ(files_holding("/tmp", "zovezeri-fuzz-config", marker), std::vector<std::string>{});
  rmdir(dir);
}

TEST(FuzzRegression, Ussd) { replay("ussd", fuzz_ussd); }
TEST(FuzzRegression, Balance) { replay("balance", fuzz_balance); }
TEST(FuzzRegression, SendReplies) { replay("send_replies", fuzz_send_replies); }

}  // namespace
