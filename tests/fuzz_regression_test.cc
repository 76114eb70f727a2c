// The fuzz targets in the ordinary builds: each replays its seed corpus and
// every input that ever crashed it (fuzz/regressions/<target>/), so a fault
// the fuzzer found stays found.
#include <dirent.h>
#include <gtest/gtest.h>

#include <cstdint>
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
TEST(FuzzRegression, Ussd) { replay("ussd", fuzz_ussd); }
TEST(FuzzRegression, Balance) { replay("balance", fuzz_balance); }
TEST(FuzzRegression, SendReplies) { replay("send_replies", fuzz_send_replies); }

}  // namespace
