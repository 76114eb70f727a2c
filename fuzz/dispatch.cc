// Every datagram through the dispatcher: keyword table, id routing and every
// handler it reaches, with two known lines and no database.
#include <arpa/inet.h>

#include "core/dispatcher.h"
#include "fuzz/fuzz_target.h"
#include "fuzz/fuzz_world.h"
#include "store/log.h"

FUZZ_TARGET(dispatch) {
  using namespace zovezeri;
  static fuzzing::FuzzWorld* world = [] {
    set_logfile("/dev/null");
    return new fuzzing::FuzzWorld();
  }();
  Datagram d = world->datagram(data, size);
  d.from.sin_family = AF_INET;
  d.from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  d.from.sin_port = htons(9);
  d.fromlen = sizeof d.from;
  dispatch(world->worker, d);
  world->clock.advance(1);
  return 0;
}
