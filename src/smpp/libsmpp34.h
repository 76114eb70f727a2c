// libsmpp34's headers, in the order they need one another, for C++, and
// its pack, unpack and free under one lock: the library keeps its error
// state in globals, so no two threads of a process may be in it at once
// (the SMPP loop and, in the tests, their client).
#pragma once

#include <stdint.h>

#include <mutex>
#include <string>

// clang-format off
extern "C" {
#include <smpp34.h>
#include <smpp34_structs.h>
#include <smpp34_params.h>
}
// clang-format on

namespace zovezeri::smpp {

// At most this many optional parameters in a PDU read by libsmpp34.
// The library traces every field it reads into one fixed buffer of error
// text and writes past its end when a PDU carries some sixty options, so
// a PDU with more than this is refused before the library sees it.
inline constexpr int kMaxOptions = 20;
// The number of optional parameters of a submit_sm, deliver_sm or data_sm
// of `len` bytes (0 for other commands); -1 when its mandatory part or its
// options do not frame.
int option_count(uint32_t cmd, const uint8_t* bytes, uint32_t len);
// `pdu` (a libsmpp34 structure of command `cmd`, its header filled) into
// `buf`; its length in *len. False with libsmpp34's reason in *why.
bool pack_pdu(uint32_t cmd, void* pdu, uint8_t* buf, int size, int* len, std::string* why);
// The `len` bytes of one PDU into the zeroed structure `pdu` of command
// `cmd`. False when libsmpp34 refuses them (the options read so far are
// freed then) or when it carries more than kMaxOptions options or does not frame.
bool unpack_pdu(uint32_t cmd, void* pdu, size_t pdu_size, tlv_t** tlvs, const uint8_t* bytes,
                uint32_t len);
template <typename T>
bool unpack_pdu(uint32_t cmd, T* pdu, const uint8_t* bytes, uint32_t len) {
  tlv_t** tlvs = nullptr;
  if constexpr (requires { pdu->tlv; }) tlvs = &pdu->tlv;
  return unpack_pdu(cmd, pdu, sizeof *pdu, tlvs, bytes, len);
}
// Frees the options an unpack allocated.
void free_tlvs(tlv_t* head);

}  // namespace zovezeri::smpp
