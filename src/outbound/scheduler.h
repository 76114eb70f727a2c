// The message scheduler: runs the SMS jobs queued in `message`, one at a
// time. For the due job it expands the destinations into per-provider number
// lists (`telhead`) and `sends` rows, chooses the logged-in lines, offers
// them the text ("MSG") and runs the per-line send dialogue (dialogue.h)
// until every line has finished.
//
// Lifetime: the Scheduler is owned by the worker (`Worker::scheduler`). The
// job state (`sendid` ... `telhead`, `mivohead`) is the running job's; the
// number lists and the job lines live from checkcron's expansion until
// release_all at the end of the job.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/datagram.h"
#include "store/db.h"

namespace zovezeri {

struct Worker;
struct job_line;

// One pending destination number of the running job, owned by its list.
struct telstr {
  telstr* next = nullptr;
  std::vector<const job_line*> failed;  // lines on which it already failed
  std::string telnum;
  int sends_id = 0;
  int recvlev = 0;
  int recvid = 0;
};

// One entry of a dialogue state's keyword table.
struct dialogue_entry {
  const char* keyword;
  void (*handler)(Worker& w, job_line& line);
};

// One logged-in line considered for the running job.
struct job_line {
  int line_id = 0;
  char name[64] = "";
  int send_id = 0;  // position * 65536 + sendid, echoed by the line's replies
  char password[64] = "";
  sockaddr_in addr{};
  int sock = -1;                 // phpsock when the line takes part, -1 when not
  const char* telnum = nullptr;  // borrowed from `tel`
  telstr* tel = nullptr;
  int sends_id = 0;
  // The number whose SEND went out on this line: its row names the line
  // from then on, so a restart knows what was in flight.
  int marked_sends_id = 0;
  int charge = 0;
  const char* state = "";
  int retries = 0;
  int32_t last_time = 0;
  int list = 0;           // key of the `telhead` list it takes numbers from
  const char* args = "";  // text after the keyword of the reply being handled
  const dialogue_entry* table = nullptr;
  int table_len = 0;
};

// The prefixes of one provider, from `prov`.
struct prov_prefix {
  std::string inter;
  std::string local;
};

inline constexpr size_t kJobTextBytes = 3500;  // `sendsmsg` with its terminating zero
inline constexpr size_t kTelBytes = 63;        // longest number a `sends` row keeps
inline constexpr size_t kJobLinesMax = 65536;  // positions that keep send ids apart
inline constexpr size_t kJobNumbersMax = 1000000;

class Scheduler {
 public:
  ~Scheduler();

  // The running job.
  int sendid = 0;
  int userid = 0;
  std::string sendsmsg;  // the SMS text, whole bytes
  int msglen = 0;
  int sms_count = 1;  // `total`: charged per SMS sent, copied into `sends`
  // Pending numbers: one list per provider id (types 6 and 7: per line
  // position). Keyed, never indexed, so any provider id is safe.
  std::map<int, telstr*> telhead;
  int telstrcount = 0;
  // The numbers put into each list, so a number is listed once however the
  // destination rows are ordered.
  std::map<int, std::unordered_set<std::string>> listed;
  size_t numbers = 0;                   // numbers made for the job, bounded by kJobNumbersMax
  std::map<int, prov_prefix> prefixes;  // provider id -> prefixes
  // The job lines while the dialogue runs (mivohead / mivonum).
  std::vector<job_line> mivohead;
  // Running jobs taken over from a dead instance, to be resumed with their
  // open destinations, in order.
  std::deque<int32_t> resume;
  // While a job is resumed: its existing destination rows, by list key and
  // number (see add_number), with whether each is still open.
  struct ExistingRow {
    int sends_id = 0;
    bool open = false;
  };
  std::unordered_map<std::string, ExistingRow> existing;
  bool resuming = false;
};

// Runs the due job, if any. Returns the seconds until the next job is due
// (3600 when none is queued), 60 when no line is logged in, 0 after a job.
int checkcron(Worker& w);

// Expands the rows of a destination query; `fixed_line` (or null) receives
// the type-4 line. Its result is not used.
int calloc_tel(Worker& w, const DbResult& rows, int* fixed_line, int count);
// Puts one number into list `list`. 0, or -1 when the number is missing,
// too long or already in the list.
int calloc_tel2(Worker& w, const std::string& number, int list, int recvid, int line_id,
                int provider, int count);

// The comma list of a `receiverid*` / `groupid*` column rebuilt from the
// integers it holds; "0" when it holds none.
std::string id_list(const char* text);

// Routes a reply whose id is `id` to the running job's line that sent it,
// when it comes from that line's address. True when a job line took it (or
// refused it as a stranger's).
bool mivo_route(Worker& w, int id, const Datagram& d);

}  // namespace zovezeri
