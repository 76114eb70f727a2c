// The line registry: one ka_line per row of `mivo`, kept in the list `kahead`
// (new records at the head), authenticated by name and password, fed by the
// lines' keepalives and marked offline when they fall silent.
//
// Lifetime: records are created by mivoka_init and never freed while the
// worker runs, so other modules may keep pointers to them.
#pragma once

#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/datagram.h"

namespace zovezeri {

struct Worker;

// Repeat suppression ring of one kind of report (RECEIVE, or USSN): the
// five most recent report numbers a line gave it, each with a hash of the
// report's content. A repeat is the same number with the same content: a
// line whose numbering starts again (a gateway reboot, a simulator run
// twice) sends new reports under old numbers, and those are new. A fresh
// ring holds no number.
struct RecentRing {
  struct Entry {
    int32_t no = 0;
    uint64_t content = 0;
    // The content is not known: read back from a row written before the
    // content was kept; such an entry matches its number alone.
    bool any_content = false;
    bool used = false;
  };
  std::array<Entry, 5> entries{};
  int32_t recent_pos = 0;

  // Whether this number with this content is in the ring.
  bool contains(int32_t n, uint64_t content) const;
  // Advances the position (4 wraps to 0), then writes the entry there.
  void store(int32_t n, uint64_t content, bool any_content = false);
  // Takes back the entry stored last, restoring what it replaced, so a
  // report that could not be kept is taken as new when the line resends it.
  void forget_last();

 private:
  Entry replaced_{};
};

// A line's recent reports, one ring per kind: each is read back from its
// own table, in that table's order, so a kind's newest numbers are never
// pushed out by another kind's rows of the same second.
struct RecentReports {
  RecentRing receive;
  RecentRing ussn;
  // Whether the numbers kept with the stored reports were read back since
  // this record was made (a new worker, a line new to the registry, a line
  // back from silence or from another instance); until then the rings hold
  // only what this worker saw.
  bool loaded = false;
};

struct ka_line {
  std::string name;
  int32_t id = 0;
  int32_t provider = 0;
  int32_t group_id = 0;
  std::string password;
  int32_t keepalive_time = 0;
  RecentReports recent;
  int32_t gsm_login_time = 0;
  bool gsm_logout_reported = false;
  bool reg_logout_reported = false;
  bool remain_out_reported = false;
  int32_t remain_time = -1;
  sockaddr_in addr{};
  socklen_t addrlen = 0;
  char host[64] = "";
  int32_t port = 0;
  char num[64] = "";
  bool bal_sms_pending = false;
  bool alive = false;
  bool login = false;
  bool seen = false;
  // The table's row no longer mirrors this record (a registry load reset it,
  // or no row had the name at the last full keepalive): the next keepalive
  // takes the full path even while status reports are off.
  bool row_stale = false;
  ka_line* next = nullptr;
};

// What the registry tells the subsystems above it (the send engine and the
// web relays) about its lines; implemented there, set by the worker.
class LineEvents {
 public:
  virtual ~LineEvents() = default;
  // A registry load saw the line's row.
  virtual void send_line_add(Worker& w, ka_line* entry) = 0;
  // A registry load no longer finds the line's row.
  virtual void send_line_delete(Worker& w, int32_t line_id) = 0;
  // A keepalive turned the line's logged-in flag from 0 to 1.
  virtual void line_from_logout_to_login(Worker& w, int32_t line_id) = 0;
  // A registry load went through (its select gave rows): lines it gave
  // back, or whose provider changed, may now carry waiting work.
  virtual void registry_loaded(Worker& w) = 0;
  // The silence check ran.
  virtual void silence_pass(Worker& w, int32_t now) = 0;
};

// kahead with lookup indexes that give the same answer as a walk from the
// head (the first record that matches), rebuilt whenever names change.
class Registry {
 public:
  ka_line* kahead = nullptr;
  LineEvents* events = nullptr;

  // First record from the head whose name and password both equal these.
  ka_line* find_by_credentials(std::string_view name, std::string_view password) const;
  // First record from the head with this line number.
  ka_line* find_by_id(int32_t id) const;
  // A new zero-filled record at the head.
  ka_line* add_at_head(int32_t id);
  void reindex();
  size_t size() const { return storage_.size(); }

 private:
  struct PairHash {
    size_t operator()(const std::pair<std::string, std::string>& k) const {
      return std::hash<std::string>()(k.first) * 31 + std::hash<std::string>()(k.second);
    }
  };
  std::vector<std::unique_ptr<ka_line>> storage_;
  std::unordered_map<std::pair<std::string, std::string>, ka_line*, PairHash> by_credentials_;
  std::unordered_map<int32_t, ka_line*> by_id_;
};

// Loads or reloads the registry from `mivo`: 0, or -1 when the select
// failed, which leaves the records, the send lines and the table as they were.
int mivoka_init(Worker& w);
void keepalive_sendto(Worker& w, const Datagram& d);
void do_state(Worker& w, const Datagram& d);
// The silence check: lines silent past the limit go offline in the table
// and in memory (not alive, not logged in, as after a LOGOUT keepalive).
void mivoka_timeout(Worker& w);
void set_disable_status(Worker& w);
int check_disable_status(Worker& w, int32_t line_id);

// The fifteen keepalive fields, parsed by position.
struct Keepalive {
  int seq = 0;
  char id[64] = "";
  char pass[64] = "";
  char num[32] = "";
  int signal = 0;
  char gsm_status[64] = "";
  char voip_status[64] = "";
  char voip_state[64] = "";
  int remain_time = -2;
  char imei[128] = "";
  char imsi[128] = "";
  char iccid[128] = "";
  char pro[128] = "";
  int disable_status = -1;
};
Keepalive parse_keepalive(const char* text);

}  // namespace zovezeri
