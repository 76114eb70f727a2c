// zovezeri-api: the HTTP API of the zovezeri SMS server, for applications.
//
//   zovezeri-api [-c FILE]       serve on $apiport ($apibind, default 127.0.0.1),
//                                and SMPP on $smppport ($smppbind)
//   zovezeri-api --version | --help
//
// A client of the server's database, as the web interface is: it writes
// jobs as `zovezeri_ctl send` does and tells the live server instances
// "CRON2"; with $webhooks='native' it also posts the web-hooks (without
// $apiport it does only that). SIGTERM or SIGINT stops it. Exit status: 0
// stopped (or no $apiport and no web-hooks), 1 settings or port error, 2
// usage.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include <sys/resource.h>

#include <memory>

#include "api/service.h"
#include "base/clock.h"
#include "base/config.h"
#include "hooks/deliverer.h"
#include "smpp/server.h"

namespace {

const char* kUsage =
    "Usage: zovezeri-api [-c FILE]\n"
    "  or:  zovezeri-api --version | --help\n"
    "\n"
    "The HTTP API of the zovezeri SMS server: applications queue SMS jobs, follow\n"
    "them, read received SMS and the lines' state over HTTP/1.1 with JSON, under\n"
    "/v1 (docs/api.md). Keys come from `zovezeri_ctl key add`. With $smppport,\n"
    "SMPP 3.4 clients bind to it as to an SMS centre (docs/smpp.md).\n"
    "\n"
    "  -c FILE    settings file (default inc/config.inc.php when the current folder\n"
    "             has one, else /etc/zovezeri/config.inc.php): $apiport (no port,\n"
    "             no API), $apibind (default 127.0.0.1), $smppport (no port, no\n"
    "             SMPP; it needs $apiport), $smppbind (default 127.0.0.1),\n"
    "             $smppmaxbinds, $smpprate, $smppdcs0, $mivocronport, the\n"
    "             database ($dbhost, $dbuser, $dbpw, $dbname, $dbtimeout), the\n"
    "             web-hooks ($webhooks='native', $webhooksecret, $webhookmaxage;\n"
    "             without $apiport it posts the web-hooks only)\n"
    "  --help     print this text\n"
    "  --version  print the version\n"
    "\n"
    "SIGTERM or SIGINT stops it. Exit status: 0 stopped, or neither $apiport nor\n"
    "web-hooks; 1 the settings or the port cannot be used; 2 a usage error.\n";

}  // namespace

int main(int argc, char** argv) {
  std::string path;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help") {
      fputs(kUsage, stdout);
      return 0;
    }
    if (a == "--version") {
      printf("zovezeri-api %s\n", zovezeri::kVersion);
      return 0;
    }
    if (a == "-c" && i + 1 < argc) {
      path = argv[++i];
      continue;
    }
    fprintf(stderr, "zovezeri-api: unknown argument %s (zovezeri-api --help)\n", a.c_str());
    return 2;
  }
  if (path.empty())
    path = access("inc/config.inc.php", F_OK) == 0 ? "inc/config.inc.php"
                                                   : "/etc/zovezeri/config.inc.php";
  zovezeri::Config cfg;
  if (!zovezeri::read_settings(cfg, path.c_str(), nullptr)) {
    fprintf(stderr, "zovezeri-api: cannot read %s: %s\n", path.c_str(), strerror(errno));
    return 1;
  }
  for (const std::string& w : cfg.warnings) fprintf(stderr, "zovezeri-api: %s\n", w.c_str());
  if (cfg.apiport == 0 && cfg.smppport != 0) {
    // SMPP submits are told to the server instances by the HTTP side.
    fprintf(stderr, "zovezeri-api: %s sets $smppport but no $apiport: SMPP needs the API's port\n",
            path.c_str());
    return 1;
  }
  if (cfg.apiport == 0 && !cfg.native_webhooks()) {
    fprintf(stderr, "zovezeri-api: %s sets no $apiport: no API\n", path.c_str());
    return 0;
  }

  // The signals are taken by one thread that waits for them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::unique_ptr<zovezeri::api::Service> http;
  if (cfg.apiport != 0) {
    http = std::make_unique<zovezeri::api::Service>(cfg);
    std::string why;
    if (!http->bind(&why)) {
      fprintf(stderr, "zovezeri-api: %s\n", why.c_str());
      return 1;
    }
    fprintf(stderr, "zovezeri-api: serving HTTP on %s:%d\n", cfg.apibind.c_str(), http->port());
  } else {
    fprintf(stderr, "zovezeri-api: %s sets no $apiport: no API; posting the web-hooks only\n",
            path.c_str());
  }
  // The SMPP server, when $smppport names a port; each connection takes a
  // descriptor, so the soft limit goes up to the hard one.
  zovezeri::RealClock clock;
  std::unique_ptr<zovezeri::smpp::Server> smpp;
  if (cfg.smppport != 0 && http) {
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
      rl.rlim_cur = rl.rlim_max;
      setrlimit(RLIMIT_NOFILE, &rl);
    }
    smpp = std::make_unique<zovezeri::smpp::Server>(cfg, clock);
    std::string why;
    if (!smpp->bind(&why)) {
      fprintf(stderr, "zovezeri-api: %s\n", why.c_str());
      return 1;
    }
    smpp->set_job_written([&http] { http->job_written(); });
    http->set_more_metrics([&smpp] { return smpp->metrics_text(); });
    fprintf(stderr, "zovezeri-api: serving SMPP on %s:%d\n", cfg.smppbind.c_str(), smpp->port());
  }
  // Beside the routes, the web-hook delivery on its own thread (it does
  // nothing unless $webhooks='native'). Its name in the delivery lease is
  // the host and the port, so that a restart goes on at once.
  zovezeri::WebhookOptions hook_options;
  char host[64] = "";
  gethostname(host, sizeof host - 1);
  hook_options.holder =
      std::string(host) + ":" + (http ? std::to_string(http->port()) : std::string("hooks"));
  zovezeri::WebhookDeliverer hooks(cfg, hook_options);
  std::thread http_thread;
  if (http) {
    http->set_hook_metrics([&hooks] { return hooks.metrics_text(); });
    http_thread = std::thread([&] { http->serve(); });
  }
  hooks.start();
  std::thread smpp_thread;
  if (smpp) smpp_thread = std::thread([&] { smpp->serve(); });

  int sig = 0;
  sigwait(&stop_signals, &sig);
  fprintf(stderr, "zovezeri-api: stopping (%s)\n", strsignal(sig));
  if (smpp) {
    smpp->stop();
    smpp_thread.join();
  }
  if (http) {
    http->stop();
    http_thread.join();
  }
  hooks.stop();
  return 0;
}
