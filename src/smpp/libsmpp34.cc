#include "smpp/libsmpp34.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <unordered_set>

extern "C" {
#include <smpp34_heap.h>
}

namespace zovezeri::smpp {

namespace {

// libsmpp34 allocates the options of a PDU as it reads them, and when a
// later one is malformed it returns without linking (or freeing) those it
// made. Its allocations during an unpack are therefore recorded, and a
// failed unpack frees what is left of them. Used under the codec's lock.
std::unordered_set<void*>* recording = nullptr;

void* tracked_malloc(size_t size) {
  void* p = malloc(size);
  if (p != nullptr && recording != nullptr) recording->insert(p);
  return p;
}

void* tracked_realloc(void* old, size_t size) {
  void* p = realloc(old, size);
  if (p != nullptr && recording != nullptr) {
    recording->erase(old);
    recording->insert(p);
  }
  return p;
}

void tracked_free(void* p) {
  if (recording != nullptr) recording->erase(p);
  free(p);
}

std::mutex& codec_mutex() {
  static std::mutex mu;
  static std::once_flag once;
  std::call_once(once, [] {
    static const smpp34_memory_functions mf = {tracked_malloc, tracked_realloc, tracked_free};
    smpp34_set_memory_functions(&mf);
  });
  return mu;
}

// The mandatory fields before the options, as libsmpp34 frames them: a
// positive entry is a NUL-terminated string of at most that many bytes
// with its NUL, 0 one octet, -1 sm_length and the short_message after it.
constexpr int kSubmitFields[] = {6, 0, 0, 21, 0, 0, 21, 0, 0, 0, 17, 17, 0, 0, 0, 0, -1};
constexpr int kDeliverFields[] = {6, 0, 0, 21, 0, 0, 21, 0, 0, 0, 1, 1, 0, 0, 0, 0, -1};
constexpr int kDataFields[] = {6, 0, 0, 65, 0, 0, 65, 0, 0, 0};

}  // namespace

int option_count(uint32_t cmd, const uint8_t* bytes, uint32_t len) {
  std::span<const int> fields;
  if (cmd == SUBMIT_SM) {
    fields = kSubmitFields;
  } else if (cmd == DELIVER_SM) {
    fields = kDeliverFields;
  } else if (cmd == DATA_SM) {
    fields = kDataFields;
  } else {
    return 0;
  }
  uint32_t at = 16;
  for (int f : fields) {
    if (at >= len) return -1;
    if (f > 0) {
      const uint32_t room = std::min<uint32_t>(static_cast<uint32_t>(f), len - at);
      const void* nul = memchr(bytes + at, 0, room);
      if (nul == nullptr) return -1;
      at = static_cast<uint32_t>(static_cast<const uint8_t*>(nul) - bytes) + 1;
    } else if (f == 0) {
      ++at;
    } else {
      at += 1u + bytes[at];
    }
  }
  int n = 0;
  for (; at < len; ++n) {
    if (len - at < 4) return -1;
    at += 4u + (static_cast<uint32_t>(bytes[at + 2]) << 8 | bytes[at + 3]);
  }
  return at == len ? n : -1;
}

bool pack_pdu(uint32_t cmd, void* pdu, uint8_t* buf, int size, int* len, std::string* why) {
  std::lock_guard<std::mutex> lock(codec_mutex());
  if (smpp34_pack(cmd, buf, size, len, pdu) == 0) return true;
  if (why != nullptr) *why = smpp34_strerror;
  return false;
}

bool unpack_pdu(uint32_t cmd, void* pdu, size_t pdu_size, tlv_t** tlvs, const uint8_t* bytes,
                uint32_t len) {
  memset(pdu, 0, pdu_size);
  const int options = option_count(cmd, bytes, len);
  if (options < 0 || options > kMaxOptions) return false;
  std::lock_guard<std::mutex> lock(codec_mutex());
  std::unordered_set<void*> made;
  recording = &made;
  const bool ok = smpp34_unpack(cmd, pdu, bytes, static_cast<int>(len)) == 0;
  recording = nullptr;
  if (ok) return true;
  if (tlvs != nullptr) *tlvs = nullptr;  // among `made`, if anything
  for (void* p : made) free(p);
  return false;
}

void free_tlvs(tlv_t* head) {
  std::lock_guard<std::mutex> lock(codec_mutex());
  destroy_tlv(head);
}

}  // namespace zovezeri::smpp
