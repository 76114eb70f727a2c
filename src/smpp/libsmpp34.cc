#include "smpp/libsmpp34.h"

#include <cstdlib>
#include <cstring>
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

}  // namespace

bool pack_pdu(uint32_t cmd, void* pdu, uint8_t* buf, int size, int* len, std::string* why) {
  std::lock_guard<std::mutex> lock(codec_mutex());
  if (smpp34_pack(cmd, buf, size, len, pdu) == 0) return true;
  if (why != nullptr) *why = smpp34_strerror;
  return false;
}

bool unpack_pdu(uint32_t cmd, void* pdu, size_t pdu_size, tlv_t** tlvs, const uint8_t* bytes,
                uint32_t len) {
  std::lock_guard<std::mutex> lock(codec_mutex());
  memset(pdu, 0, pdu_size);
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
