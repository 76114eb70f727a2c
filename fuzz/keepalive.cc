// The fifteen positional keepalive fields: every field stays terminated and
// within its size.
#include <cstring>
#include <string>

#include "fuzz/fuzz_target.h"
#include "lines/registry.h"

FUZZ_TARGET(keepalive) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const zovezeri::Keepalive k = zovezeri::parse_keepalive(text.c_str());
  for (const char* f : {k.id, k.pass, k.num, k.gsm_status, k.voip_status, k.voip_state, k.imei,
                        k.imsi, k.iccid, k.pro}) {
    if (strlen(f) >= 128) __builtin_trap();
  }
  return 0;
}
