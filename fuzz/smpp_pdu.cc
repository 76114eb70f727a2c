// The SMPP server's reading of a PDU: any bytes, framed as one PDU of the
// command its first byte picks, are read by libsmpp34 or refused (and what
// a refused read allocated is freed: the sanitizers' leak check sees it);
// a submit_sm's UDH and text are then read in each coding, and every text
// that comes out is UTF-8 that the reverse codings give back unchanged.
#include <string>
#include <string_view>

#include "base/text.h"
#include "fuzz/fuzz_target.h"
#include "smpp/codings.h"
#include "smpp/concat.h"
#include "smpp/libsmpp34.h"

namespace {

void check_text(std::string_view bytes) {
  using namespace zovezeri::smpp;
  for (uint8_t coding : {kCodingGsm, kCodingAscii, kCodingLatin1, kCodingUcs2, uint8_t{4}}) {
    for (bool latin1 : {false, true}) {
      const auto t = to_utf8(coding, bytes, latin1);
      if (!t) continue;
      if (coding == 4 || !zovezeri::utf8_valid(*t)) __builtin_trap();
      if (const auto g = utf8_to_gsm(*t); g && to_utf8(kCodingGsm, *g) != *t) __builtin_trap();
      const auto u = utf8_to_ucs2(*t);
      if (!u || to_utf8(kCodingUcs2, *u) != *t) __builtin_trap();
    }
  }
}

}  // namespace

FUZZ_TARGET(smpp_pdu) {
  using namespace zovezeri::smpp;
  if (size < 1) return 0;
  static const uint32_t kCommands[] = {BIND_TRANSMITTER, BIND_RECEIVER,  BIND_TRANSCEIVER,
                                       SUBMIT_SM,        QUERY_SM,       CANCEL_SM,
                                       DELIVER_SM_RESP,  SUBMIT_SM_RESP, DELIVER_SM};
  const uint32_t cmd = kCommands[data[0] % (sizeof kCommands / sizeof kCommands[0])];
  // The header as the server frames it: this length, this command.
  std::string pdu(16, '\0');
  pdu.append(reinterpret_cast<const char*>(data + 1), size - 1);
  const uint32_t len = static_cast<uint32_t>(pdu.size());
  for (int i = 0; i < 4; ++i) {
    pdu[i] = static_cast<char>(len >> (24 - 8 * i));
    pdu[4 + i] = static_cast<char>(cmd >> (24 - 8 * i));
  }
  pdu[15] = 1;  // sequence_number 1
  const auto* bytes = reinterpret_cast<const uint8_t*>(pdu.data());
  switch (cmd) {
    case SUBMIT_SM: {
      submit_sm_t s;
      if (!unpack_pdu(SUBMIT_SM, &s, bytes, len)) break;
      const std::string sm(reinterpret_cast<const char*>(s.short_message),
                           std::min<size_t>(s.sm_length, sizeof s.short_message));
      PartInfo part;
      std::string_view body = sm;
      if (split_udh(sm, &part, &body) && body.size() > sm.size()) __builtin_trap();
      check_text(body);
      for (tlv_t* t = s.tlv; t != nullptr; t = t->next) {
        if (t->tag == TLVID_message_payload)
          check_text(std::string_view(reinterpret_cast<const char*>(t->value.octet),
                                      std::min<size_t>(t->length, sizeof t->value.octet)));
      }
      free_tlvs(s.tlv);
      break;
    }
    case DELIVER_SM: {
      deliver_sm_t d;
      if (unpack_pdu(DELIVER_SM, &d, bytes, len)) free_tlvs(d.tlv);
      break;
    }
    case BIND_TRANSMITTER:
    case BIND_RECEIVER:
    case BIND_TRANSCEIVER: {
      bind_transmitter_t b;
      unpack_pdu(cmd, &b, bytes, len);
      break;
    }
    case QUERY_SM: {
      query_sm_t q;
      unpack_pdu(cmd, &q, bytes, len);
      break;
    }
    case CANCEL_SM: {
      cancel_sm_t q;
      unpack_pdu(cmd, &q, bytes, len);
      break;
    }
    default: {
      submit_sm_resp_t r;
      unpack_pdu(cmd, &r, bytes, len);
      break;
    }
  }
  return 0;
}
