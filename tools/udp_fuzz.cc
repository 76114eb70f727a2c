// udp_fuzz: hostile datagrams against a running zovezeri, with a liveness
// probe after every batch.
//
// Mutates the protocol's own datagrams (every keyword, the send dialogues,
// USSD replies, command acknowledgements): flipped and inserted bytes,
// splices, numbers past 32 bits, random bytes, datagrams up to 64 KB. After
// each batch a REMAIN probe from a second socket must be answered. Every
// datagram goes to the server's loopback port only; a "START" relay request
// is always pointed at a loopback address.
//
//   udp_fuzz --port 44444 --count 1000000
#include <arpa/inet.h>
#include <getopt.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/config.h"

namespace {

const char* const kSeeds[] = {
    "req:1;id:L1;pass:p1;num:555;signal:20;gsm_status:LOGIN;voip_status:REGISTERED;"
    "voip_state:IDLE;remain_time:30;imei:1;imsi:2;iccid:3;pro:Tel;x;disable_status:1;",
    "req:2;id:L2;pass:p2;num:;signal:0;gsm_status:LOGOUT;",
    "RECEIVE:1;id:L1;password:p1;srcnum:+8613912345678;smscnum:+8613800;"
    "senttime:2024/05/06,07-08-09;msg:it's a \\ test; with ; and emoji \xF0\x9F\x98\x80",
    "RECEIVE:2;id:L2;password:p2;srcnum:0612345678;msg:hello",
    "DELIVER:3;id:L1;password:p1;sms_no:77;state:0",
    "USSN:4;id:L1;password:p1;msg:Balance: 5.00",
    "STATE:5;id:L1;password:p1;gsm_remain_state:IDLE",
    "REMAIN:6;id:L1",
    "RECORD:7;id:L1;password:p1;dir:1;num:555",
    "EXPIRY:8;id:L1;password:p1;exp:30",
    "CELLINFO:9;id:L1;password:p1;cell:123",
    "CGATT:10;id:L1;password:p1;cgatt:1",
    "BCCH:11;id:L1;password:p1;bcch:5",
    "HANGUP:12;id:L1",
    "NUMRECORD:13;id:L1",
    "CRON2",
    "CRON",
    "AUTO_SEND",
    "mivo",
    "report_init",
    "recharge",
    "START 42 127.0.0.1 9",
    "SYSTEM_SAVE",
    "USSD 1234 Your balance is 5.00@@",
    "USSD 1234 USSDERROR",
    "status_flag 1234 OK",
    "OK 1234 5 77",
    "SEND 1234",
    "PASSWORD 1234",
    "WAIT 1234 5",
    "ERROR 1234 5:21",
    "DONE 42",
};

const char* const kNumbers[] = {"4294967296",  "4294968530", "99999999999999999999", "-2147483649",
                                "2147483647",  "-1",         "0",                    "00000000000001",
                                "18446744073709551617", "+", "-",                    " 12"};

struct Options {
  int port = 44444;
  long count = 100000;
  int batch = 1000;
  unsigned seed = 1;
  bool quiet = false;
};

class Mutator {
 public:
  explicit Mutator(unsigned seed) : rng_(seed) {}

  std::string next() {
    std::string d = kSeeds[pick(std::size(kSeeds))];
    const int rounds = 1 + static_cast<int>(pick(4));
    for (int i = 0; i < rounds; ++i) mutate(d);
    // A relay request never names another host than this machine.
    if (d.compare(0, 5, "START") == 0) d = "START " + std::to_string(pick(100000)) + " 127.0.0.1 9";
    return d;
  }

 private:
  size_t pick(size_t n) { return n == 0 ? 0 : rng_() % n; }

  void mutate(std::string& d) {
    switch (pick(9)) {
      case 0:  // flip a byte
        if (!d.empty()) d[pick(d.size())] ^= static_cast<char>(1 + pick(255));
        break;
      case 1:  // insert random bytes
        d.insert(pick(d.size() + 1), random_bytes(1 + pick(16)));
        break;
      case 2:  // cut
        d.resize(pick(d.size() + 1));
        break;
      case 3: {  // splice another seed in
        const std::string other = kSeeds[pick(std::size(kSeeds))];
        d = d.substr(0, pick(d.size() + 1)) + other.substr(pick(other.size() + 1));
        break;
      }
      case 4: {  // a number past 32 bits where a number stands
        const size_t at = d.find_first_of("0123456789");
        if (at == std::string::npos) break;
        size_t end = at;
        while (end < d.size() && d[end] >= '0' && d[end] <= '9') ++end;
        d.replace(at, end - at, kNumbers[pick(std::size(kNumbers))]);
        break;
      }
      case 5:  // all random
        d = random_bytes(pick(200));
        break;
      case 6:  // long: up to the largest UDP datagram
        d += std::string(pick(6) == 0 ? 65000 : pick(5000), static_cast<char>(pick(256)));
        break;
      case 7:  // separators and quotes
        d.insert(pick(d.size() + 1), std::string(1 + pick(8), ";:'\\ @%\0"[pick(8)]));
        break;
      default:  // a keyword with junk after it
        d = std::string(kSeeds[pick(std::size(kSeeds))]).substr(0, 3 + pick(8)) + random_bytes(pick(64));
        break;
    }
    if (d.size() > 65507) d.resize(65507);
  }

  std::string random_bytes(size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(pick(256));
    return s;
  }

  std::mt19937 rng_;
};

int udp_socket() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
    perror("udp_fuzz: socket");
    exit(2);
  }
  int big = 1 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  return fd;
}

void drain(int fd) {
  char buf[70000];
  while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
  }
}

// REMAIN from its own socket, answered within `ms`.
bool probe(int fd, const sockaddr_in& to, int n, int ms) {
  drain(fd);
  const std::string q = "REMAIN:" + std::to_string(n) + ";";
  const std::string want = "REMAIN " + std::to_string(n) + " OK";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  auto next_try = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < deadline) {
    if (std::chrono::steady_clock::now() >= next_try) {
      sendto(fd, q.data(), q.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      next_try += std::chrono::milliseconds(500);
    }
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) > 0) {
      char buf[512];
      const ssize_t r = recv(fd, buf, sizeof buf, 0);
      if (r > 0 && std::string(buf, r) == want) return true;
    }
  }
  return false;
}

}  // namespace

// The usage, for --help and for a command line that is refused.
static void usage(FILE* out) {
  fprintf(out,
          "Usage: udp_fuzz [--port N] [--count N] [--batch N] [--seed N] [--quiet]\n"
          "  or:  udp_fuzz --version | --help\n"
          "\n"
          "Sends mutated datagrams to the zovezeri server on 127.0.0.1 (loopback only), a\n"
          "REMAIN probe after every batch; exits 1 when a probe goes unanswered (the\n"
          "server stopped serving).\n"
          "\n"
          "Options:\n"
          "  -p, --port N    the server's UDP port (44444)\n"
          "  -n, --count N   datagrams to send in all (100000)\n"
          "  -b, --batch N   datagrams between two probes (1000)\n"
          "  -s, --seed N    the random seed of the mutations (1)\n"
          "  -q, --quiet     no progress line\n"
          "  -h, --help      print this text\n"
          "      --version   print the version\n");
}

int main(int argc, char** argv) {
  Options o;
  const option longs[] = {{"port", 1, nullptr, 'p'},  {"count", 1, nullptr, 'n'},
                          {"batch", 1, nullptr, 'b'}, {"seed", 1, nullptr, 's'},
                          {"quiet", 0, nullptr, 'q'}, {"help", 0, nullptr, 'h'},
                          {"version", 0, nullptr, 'V'}, {nullptr, 0, nullptr, 0}};
  for (int c; (c = getopt_long(argc, argv, "p:n:b:s:qh", longs, nullptr)) != -1;) {
    switch (c) {
      case 'p': o.port = atoi(optarg); break;
      case 'n': o.count = atol(optarg); break;
      case 'b': o.batch = atoi(optarg); break;
      case 's': o.seed = static_cast<unsigned>(atol(optarg)); break;
      case 'q': o.quiet = true; break;
      case 'V': printf("udp_fuzz (zovezeri) %s\n", zovezeri::kVersion); return 0;
      case 'h': usage(stdout); return 0;
      default: usage(stderr); return 2;
    }
  }
  if (optind < argc || o.port <= 0 || o.port > 65535 || o.batch < 1) {
    fprintf(stderr, "udp_fuzz: %s\n",
            optind < argc       ? "no arguments are taken besides the options"
            : o.port <= 0 || o.port > 65535 ? "--port takes the server's UDP port, 1 to 65535"
                                            : "--batch takes 1 or more");
    usage(stderr);
    return 2;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<uint16_t>(o.port));
  const int fuzz = udp_socket();
  const int check = udp_socket();
  Mutator m(o.seed);
  const auto start = std::chrono::steady_clock::now();
  long sent = 0, probes = 0, bytes = 0;
  while (sent < o.count) {
    for (int i = 0; i < o.batch && sent < o.count; ++i, ++sent) {
      const std::string d = m.next();
      bytes += static_cast<long>(d.size());
      sendto(fuzz, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      // Paced by the server: every 32 datagrams a REMAIN from the same
      // socket, answered once the server has handled them, so that they
      // reach it instead of overflowing its socket buffer.
      if (i % 32 == 31) probe(fuzz, to, static_cast<int>(sent % 1000000), 5000);
    }
    drain(fuzz);
    ++probes;
    if (!probe(check, to, static_cast<int>(probes % 1000000), 20000)) {
      fprintf(stderr, "udp_fuzz: no answer to REMAIN after %ld datagrams\n", sent);
      return 1;
    }
    if (!o.quiet && isatty(1)) {
      printf("\r%ld datagrams, %ld probes answered", sent, probes);
      fflush(stdout);
    }
  }
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  printf("%s%ld datagrams (%ld bytes) in %.0f s, %ld REMAIN probes answered\n",
         !o.quiet && isatty(1) ? "\n" : "", sent, bytes, s, probes);
  return 0;
}
