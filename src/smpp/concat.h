// Concatenated short messages: the parts of one text (marked by a UDH
// element 0x00 or 0x08, or by the sar_ options) are held until the last
// one is in, then joined in their order into one text, so the destination
// is written once with the whole text. A set still missing a part 60 s
// after its first part came is dropped (its parts that asked for receipts
// get an UNDELIV one).
//
// The parts are joined as bytes, before decoding, so a character cut
// between two parts (a UCS-2 surrogate pair, a GSM escape) comes out
// whole.
//
// Lifetime: owned by the SMPP loop's thread; bounded by kMaxSets sets.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace zovezeri::smpp {

inline constexpr int32_t kPartsWaitSeconds = 60;
inline constexpr size_t kMaxSets = 10000;

struct PartInfo {
  bool present = false;
  uint16_t ref = 0;
  uint8_t total = 0;
  uint8_t seq = 0;
};

// Splits a short message whose esm_class has the UDH indicator (0x40) into
// its concatenation element (if any) and the text after the UDH. False
// when the UDH runs past the message or an element past the UDH.
bool split_udh(std::string_view sm, PartInfo* info, std::string_view* body);

class Joiner {
 public:
  struct Key {
    int64_t account = 0;
    std::string source, destination;
    uint16_t ref = 0;
    uint8_t total = 0;
    bool operator<(const Key& o) const {
      return std::tie(account, source, destination, ref, total) <
             std::tie(o.account, o.source, o.destination, o.ref, o.total);
    }
  };
  struct Part {
    std::string bytes;
    std::string message_id;  // what its submit_sm_resp gave
    uint8_t registered_delivery = 0;
  };
  struct Set {
    int32_t first_at = 0;
    uint8_t data_coding = 0;
    std::map<uint8_t, Part> parts;
  };
  enum Result {
    kHeld,      // kept; more parts to come
    kComplete,  // every part is in: *whole holds the set, taken out
    kRepeat,    // this part of the set is held already
    kMismatch,  // the coding differs from the set's first part
    kFull,      // kMaxSets sets are held
  };
  Result add(const Key& key, uint8_t seq, uint8_t data_coding, Part part, int32_t now, Set* whole);
  // The sets whose first part is kPartsWaitSeconds old, taken out.
  std::vector<std::pair<Key, Set>> expire(int32_t now);
  size_t size() const { return sets_.size(); }
  // The parts of a set joined in their order.
  static std::string joined(const Set& s);

 private:
  std::map<Key, Set> sets_;
};

}  // namespace zovezeri::smpp
