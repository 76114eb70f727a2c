// The send engine for prepared jobs: `message` rows of type 100 whose
// destinations the web interface has already written as `sends` rows.
//
// Three lists, each in insertion order (new entries at the tail):
//   send_line_head  one send_line per line of the registry
//   msg_list_head   one msg_node per loaded message
//   tel_list_head   one tel_node per destination still to be sent
// Every idle, logged-in line takes the first waiting destination it may
// carry and runs a short dialogue with its gateway (MSG, PASSWORD, SEND, then
// OK / WAIT / ERROR), matched by the line's send id. Unanswered datagrams are
// resent; a destination that fails on a line moves to another, three lines
// at most; every finished destination is written to `sends` and announced to
// the JSON script. The engine is driven by events only: a load, a reply, the
// once-a-second time-out pass, a line logging in, registry changes.
//
// Lifetime: the engine owns every record of its lists; a tel_node is
// released as soon as its destination is finished (the line that worked on
// it loses its `recipient` at that moment), a msg_node when its last
// destination is, a send_line when its line leaves the registry. `entry`
// points into the registry, whose records live as long as the worker.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "lines/registry.h"

namespace zovezeri {

struct Worker;

enum LineState : int {
  L_IDLE = 0,      // no work; may be given a destination
  L_MSG = 1,       // "MSG" sent, waiting for "SEND" or "PASSWORD"
  L_PASSWORD = 2,  // "PASSWORD" sent, waiting for "SEND"
  L_REST = 3,      // gave up a destination after unanswered resends
  L_SEND = 4,      // "SEND" sent, waiting for the result
  L_DONE = 7,      // set only while "DONE" is being sent
};

// Error number stored for the destinations of a message whose text does not
// fit the 1200-byte MSG datagram; such a text is never sent cut.
inline constexpr int kTextTooLong = 413;
// The error number of a destination whose number holds a NUL byte or no
// digit at all: it is never sent.
inline constexpr int kUnusableNumber = 400;
// Error number of an "ERROR" reply that carries no usable number.
inline constexpr int kErrorWithoutNumber = 500;
// Resend passes a resting line waits before it looks for work again.
inline constexpr int kRestPasses = 20;
// Messages taken by one load.
inline constexpr int kLoadMessages = 10000;
// Seconds between the loads that take up late and dropped destinations.
inline constexpr int32_t kReloadSeconds = 20;

// A line's reply in the engine's dialogue ("<keyword> <send id> <sends id>
// [<SMS number>]", an error number after the first colon), read without
// passing its end or its first zero byte.
struct SendReply {
  std::string cmd;  // the first word, at most 63 characters
  std::optional<int32_t> send_id, sends_id;
  int32_t sms_no = 0;                       // 0 when absent
  int32_t error_no = kErrorWithoutNumber;  // 500 without a colon, or when it reads 0
};
SendReply parse_send_reply(const char* text, size_t len);

struct msg_node {
  int message_id = 0;
  // Each line's send id for this message, drawn on its first destination
  // from the operating system's random source, independently for every
  // line: the owner of one line cannot work out another line's id.
  std::unordered_map<int, int> line_send_ids;
  int pending = 0;
  std::string text;
  int text_len = 0;
  msg_node* next = nullptr;
};

struct tel_node {
  int sends_id = 0;
  int message_id = 0;
  int prov_id = 0;
  int line_id = 0;
  std::string telnum;
  int failed_line1 = 0;
  int failed_line2 = 0;
  int error_no = 0;
  int sending_line = 0;
  msg_node* message = nullptr;
  tel_node* next = nullptr;
  tel_node* prev = nullptr;  // for unlinking without a walk
  uint64_t seq = 0;          // insertion order, for the waiting queues
};

struct send_line {
  int line_id = 0;
  int state = L_IDLE;
  int send_id = 0;
  tel_node* recipient = nullptr;
  ka_line* entry = nullptr;
  int32_t last_sent = 0;
  int retries = 0;
  int last_message_id = 0;  // message of the destination handled last
  send_line* next = nullptr;
};

class SendEngine {
 public:
  SendEngine() = default;
  ~SendEngine();
  SendEngine(const SendEngine&) = delete;
  SendEngine& operator=(const SendEngine&) = delete;

  send_line* send_line_head = nullptr;
  msg_node* msg_list_head = nullptr;
  tel_node* tel_list_head = nullptr;

  // Loads every open type-100 message (or only `message_id`) and its unsent
  // destinations; a message already loaded is skipped. Always 0.
  int send_sms_init(Worker& w, int message_id);
  // Loads again every kReloadSeconds once the engine runs: destinations
  // added to a running job, and those dropped here (a claim the database
  // refused), are taken up without a command.
  void reload_check(Worker& w, int32_t now);
  // One reply for `line`.
  void send_sms_recv(Worker& w, send_line* line, const char* text, size_t len);
  // Resends and gives up unanswered datagrams; acts at most once a second.
  void check_send_timeout(Worker& w);
  // The registry's events.
  void line_from_logout_to_login(Worker& w, int line_id);
  void send_line_add(int line_id, ka_line* entry);
  void send_line_delete(Worker& w, send_line* line);
  // After a registry load every idle, logged-in line looks for work: a line
  // given back by the load, or now of another provider, would otherwise wait
  // for its next login.
  void registry_loaded(Worker& w);

  // The first line whose send id is `send_id` (never 0), or none.
  send_line* find_by_send_id(int send_id) const;
  // The first line with this number, or none.
  send_line* find_line(int line_id) const;
  int idle_lines() const { return idle_lines_; }
  // Lines in a send dialogue (MSG, PASSWORD or SEND out, no result yet).
  int lines_in_flight() const;
  tel_node* find_tel(int sends_id) const;
  // The first destination in list order that `line` may take now (free,
  // eligible), through the waiting queues; and the same by a walk of the list.
  tel_node* first_waiting(const send_line* line) const;
  tel_node* first_waiting_by_walk(const send_line* line) const;
  msg_node* find_msg(int message_id) const;

 private:
  msg_node* msg_list_add(int message_id, const char* text, size_t len);
  // The line's send id for the message (drawn at its first use).
  int line_send_id(msg_node* msg, int line_id);
  tel_node* tel_list_add(Worker& w, msg_node* msg, int sends_id, const char* telnum, int prov_id,
                         int line_id);
  int send_sms_start_by_tel(Worker& w, tel_node* dest);
  int send_sms_start_by_line(Worker& w, send_line* line, bool rotate);
  // Claims the destination for the line and sends its "MSG"; false when
  // another instance holds it or it ended there (it is then dropped here).
  bool send_sms_start(Worker& w, send_line* line, tel_node* dest);
  void send_sms_do_last_send(Worker& w, send_line* line);
  void send_sms_error(Worker& w, send_line* line, int error_no);
  void tel_list_delete(Worker& w, tel_node* dest, int error_no, int sms_no);
  // Takes the node out of the lists without a result: another instance has
  // its destination.
  void tel_list_forget(Worker& w, tel_node* dest);
  void tel_list_unlink(tel_node* dest);
  void msg_list_delete(Worker& w, msg_node* msg);
  void free_msg(Worker& w, msg_node* msg);
  void send_line_to_tail(send_line* line);
  // Stores that this instance no longer works on the destination.
  void release_row(Worker& w, int sends_id);
  // After a lost claim: the destinations of the message that wait here but
  // are no longer open and free in the database (another instance took or
  // ended them) are let go, at most once a second.
  void prune_taken(Worker& w, int message_id);
  // Hands the line's destination to another line, or leaves it waiting.
  void release_destination(Worker& w, send_line* line);
  void send_done(Worker& w, send_line* line);
  bool eligible(const send_line* line, const tel_node* dest) const;
  // Every change of a line's state goes through here (idle lines are counted).
  void set_state(send_line* line, int state);
  // Every change of a destination's `sending_line` goes through here (free
  // destinations wait in their queue).
  void set_sending_line(tel_node* t, int line_id);
  std::map<uint64_t, tel_node*>& waiting_queue(const tel_node* t);

  int32_t last_check_ = 0;
  int32_t last_load_ = 0;  // the last load of every message
  int32_t last_prune_ = 0;
  bool claim_refused_ = false;  // the last claim's statement failed
  int idle_lines_ = 0;  // lines in L_IDLE
  send_line* send_line_tail_ = nullptr;
  msg_node* msg_list_tail_ = nullptr;
  tel_node* tel_list_tail_ = nullptr;
  // Indexes beside the lists, for lookups only; the lists keep the order.
  std::unordered_map<int, tel_node*> tel_by_sends_id_;
  std::unordered_map<int, msg_node*> msg_by_id_;
  std::unordered_map<int, send_line*> line_by_id_;  // line numbers are unique
  // Free destinations (sending_line 0) by insertion order: those bound to a
  // line by its number, the others by their provider (0 = any).
  std::unordered_map<int, std::map<uint64_t, tel_node*>> waiting_by_line_;
  std::unordered_map<int, std::map<uint64_t, tel_node*>> waiting_by_prov_;
  uint64_t next_seq_ = 0;
};

}  // namespace zovezeri
