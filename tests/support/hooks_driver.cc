// Runs the web-hook delivery as a process of its own, so that a test can
// kill it in the middle of a post and start it again.
//
//   hooks_driver SETTINGS [--first-retry S] [--max-retry S] [--margin S]
//                [--timeout-ms MS] [--max-age-seconds S] [--in-flight N]
//                [--housekeeping S] [--lease S] [--holder NAME]
//
// Delivers until SIGTERM or SIGINT, then prints the metrics text.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/config.h"
#include "hooks/deliverer.h"

namespace {
volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }
}  // namespace

int main(int argc, char** argv) {
  using namespace zovezeri;
  if (argc < 2) {
    fprintf(stderr, "usage: hooks_driver SETTINGS [options]\n");
    return 2;
  }
  Config cfg;
  getcfg(cfg, argv[1]);
  WebhookOptions opt;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    const long v = strtol(argv[i + 1], nullptr, 10);
    if (k == "--first-retry") opt.first_retry = static_cast<int32_t>(v);
    else if (k == "--max-retry") opt.max_retry = static_cast<int32_t>(v);
    else if (k == "--margin") opt.margin = static_cast<int32_t>(v);
    else if (k == "--timeout-ms") opt.timeout_ms = v;
    else if (k == "--max-age-seconds") opt.max_age_seconds = v;
    else if (k == "--in-flight") opt.max_in_flight = static_cast<size_t>(v);
    else if (k == "--housekeeping") opt.housekeeping = static_cast<int32_t>(v);
    else if (k == "--lease") opt.lease_seconds = static_cast<int32_t>(v);
    else if (k == "--holder") opt.holder = argv[i + 1];
    else {
      fprintf(stderr, "hooks_driver: unknown option %s\n", k.c_str());
      return 2;
    }
  }
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  WebhookDeliverer d(cfg, opt);
  d.start();
  while (!g_stop) usleep(20000);
  d.stop();
  fputs(d.metrics_text().c_str(), stdout);
  return 0;
}
