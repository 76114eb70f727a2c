/*
 * Reads the concatenation element of a short message's UDH and holds the parts of concatenated
 * texts until each set is whole. split_udh walks the UDH element by element and keeps the last
 * 8-bit or 16-bit reference element it meets. Joiner::add files each part under its Key in an
 * ordered map and hands the set out once as many distinct parts as the key's total are held.
 * expire takes out sets that waited too long, and joined concatenates a set's bytes in sequence
 * order.
 */
#include "smpp/concat.h"

namespace zovezeri::smpp {

bool split_udh(std::string_view sm, PartInfo* info, std::string_view* body) {
  *info = PartInfo{};
  if (sm.empty()) return false;
  // The first byte is the UDH length, so 1 + udhl must fit: a 5-byte message whose first byte is 5
  // fails, since 6 > 5.
  const size_t udhl = static_cast<unsigned char>(sm[0]);
  if (1 + udhl > sm.size()) return false;
  const std::string_view udh = sm.substr(1, udhl);
  for (size_t i = 0; i < udh.size();) {
    // Each element is an IEI byte, a length byte, then that many bytes; all of them must lie
    // inside the UDH.
    if (i + 2 > udh.size()) return false;
    const unsigned char iei = static_cast<unsigned char>(udh[i]);
    const size_t len = static_cast<unsigned char>(udh[i + 1]);
    if (i + 2 + len > udh.size()) return false;
    const auto b = [&](size_t k) { return static_cast<unsigned char>(udh[i + 2 + k]); };
    // 0x00 carries an 8-bit reference and 0x08 a 16-bit big-endian one (bytes 0x12 0x34 give ref
    // 0x1234); other elements, or these two with another length, are stepped over, and a later
    // match replaces an earlier one.
    if (iei == 0x00 && len == 3) {
      *info = PartInfo{true, b(0), b(1), b(2)};
    } else if (iei == 0x08 && len == 4) {
      *info = PartInfo{true, static_cast<uint16_t>(b(0) << 8 | b(1)), b(2), b(3)};
    }
    i += 2 + len;
  }
  *body = sm.substr(1 + udhl);
  return true;
}

Joiner::Result Joiner::add(const Key& key, uint8_t seq, uint8_t data_coding, Part part, int32_t now,
                           Set* whole) {
  auto it = sets_.find(key);
  if (it == sets_.end()) {
    // Only a new set is refused at the limit; parts of sets already held are still taken.
    if (sets_.size() >= kMaxSets) return kFull;
    it = sets_.emplace(key, Set{now, data_coding, {}}).first;
  } else if (it->second.data_coding != data_coding) {
    return kMismatch;
  }
  // A repeated seq is refused before storing, so the part held first stays as it was.
  if (it->second.parts.count(seq) != 0) return kRepeat;
  it->second.parts.emplace(seq, std::move(part));
  // Completion counts distinct seqs against key.total and does not check their range: with total
  // 3, parts 1, 2 and 3 complete the set.
  if (it->second.parts.size() < key.total) return kHeld;
  *whole = std::move(it->second);
  sets_.erase(it);
  return kComplete;
}

std::vector<std::pair<Joiner::Key, Joiner::Set>> Joiner::expire(int32_t now) {
  std::vector<std::pair<Key, Set>> out;
  for (auto it = sets_.begin(); it != sets_.end();) {
    // Age counts from the first part: a set with first_at 100 is taken out at now 160, however
    // recently its latest part came.
    if (now - it->second.first_at >= kPartsWaitSeconds) {
      out.emplace_back(it->first, std::move(it->second));
      it = sets_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

std::string Joiner::joined(const Set& s) {
  std::string out;
  // std::map iterates in ascending seq, so the bytes join in part order whatever order the parts
  // arrived in.
  for (const auto& [seq, p] : s.parts) out += p.bytes;
  return out;
}

}  // namespace zovezeri::smpp
