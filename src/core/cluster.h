// Several server instances on one database: this instance's name, its
// heartbeat, the peers that the web interface's commands are passed on to,
// and the take-over of the work of an instance that fell silent. A single
// server has the same object, with itself as the only instance.
//
// A line belongs to the instance that got its latest keepalive; jobs,
// destinations and cards are claimed by one conditional update each, written
// next to the rows they claim, which records the instance in the row's
// `instance` column. An instance whose heartbeat is older than
// kInstanceSilentSeconds is dead: one live instance (the one whose update
// marks its heartbeat row as taken) releases the destinations it held and
// resumes its running jobs; once it is silent for kCardReleaseSeconds, the
// cards it held are freed. A name that holds work but has no heartbeat row
// (the table emptied, the database moved) gets one, beating from the moment
// it was found, so it is judged like any other silent instance.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/config.h"
#include "base/datagram.h"
#include "store/db.h"

namespace zovezeri {

struct Worker;

inline constexpr int32_t kHeartbeatSeconds = 5;
inline constexpr int32_t kInstanceSilentSeconds = 30;
// Prepared jobs whose destinations all ended are closed by this pass too,
// in case the two instances that ended the last ones each saw the other's
// still open.
inline constexpr int32_t kSweepSeconds = 30;
// Exit status of a worker that found itself taken over.
inline constexpr int kExitTakenOver = 75;
// A recharge card held by an instance silent for longer than this is free
// again (freed by the sweep). Its recharge may have spent it; a spent code is
// refused by the network, so a second try costs one failed attempt.
inline constexpr int32_t kCardReleaseSeconds = 600;

// What an instance puts before a web command it passes on to its peers: a
// form the web interface never sends. A command so marked is served where
// it arrives and passed on no further, so a command is served once by each
// instance whatever addresses the peers see each other by.
inline constexpr char kPassedOnMark[] = "PASSED-ON ";
inline constexpr size_t kPassedOnMarkBytes = sizeof kPassedOnMark - 1;

class Cluster {
 public:
  Cluster(const Config& cfg, Db& db);

  const std::string& name() const { return name_; }
  // The name escaped, to stand between single quotes in a statement.
  const std::string& name_sql() const { return name_sql_; }

  // A condition on `column` (an instance name) that holds for the rows of
  // this instance, of no instance ('') and of dead instances, not for those
  // of a live other one: what this instance's start-up may reset.
  std::string not_live_other(const char* column, int32_t now) const;

  // At a worker's start: writes this instance's heartbeat row (clearing
  // `taken`); 1 when the row said the earlier worker had been taken over.
  int start_beat(Worker& w, int32_t now);
  // Writes the heartbeat unless the row says that another instance took
  // this one over; false then (this worker must end without writing more).
  bool beat(Worker& w, int32_t now);
  // Before a datagram is served: after a silence long enough to have been
  // taken over (the process was frozen, the database stalled), whether this
  // instance's work is still its own. Costs nothing otherwise.
  bool still_ours(Worker& w, int32_t now);
  // Ends the worker at once: it was taken over. The supervisor starts the
  // next one, which begins as after any restart.
  void end_worker();
  // Test seam: called instead of ending the process.
  std::function<void()> end_worker_hook;
  // The periodic pass: the heartbeat and the take-over every
  // kHeartbeatSeconds; every kSweepSeconds the sweep of ended prepared jobs,
  // the heartbeat rows of names that hold work without one, and the cards of
  // instances silent for kCardReleaseSeconds.
  void pass(Worker& w, int32_t now);

  // At a worker's start: the running scheduled jobs of this instance (or of
  // none), which an earlier worker stopped in the middle of, are resumed
  // from their rows; the destinations that were in flight then (their SEND
  // out, no result stored) are counted and named, as they may go twice.
  void resume_after_restart(Worker& w);

  // This instance's slice of shared work: its place (from 0) among the
  // live instances ordered by name, byte for byte, and their number ({0, 1}
  // when alone or when the database cannot say).
  struct Slice {
    int index = 0;
    int count = 1;
  };
  Slice slice(Worker& w) const;

  // Takes the peers of `$peers`, once the socket is bound: an entry that
  // names this server itself (its own port on a local address) is left out
  // and logged.
  void take_peers(Worker& w);
  const std::vector<sockaddr_in>& peers() const { return peers_; }
  // Passes a web command on to every peer, marked as passed on
  // (kPassedOnMark before its unchanged bytes).
  void pass_on(Worker& w, const Datagram& d) const;

 private:
  void take_over(Worker& w, const std::string& dead);
  // Names that hold running jobs, started destinations or cards but have
  // no heartbeat row get one with the beat `now`.
  void rows_for_names_without_heartbeat(Worker& w, int32_t now);
  // Frees, one by one (each named in the log), the cards held by instances
  // silent for more than kCardReleaseSeconds.
  void free_cards_of_silent(Worker& w, int32_t now);
  // While other instances live: the lines alive here whose latest keepalive
  // went to another instance leave this one (in memory).
  void lines_that_left(Worker& w);

  const Config& cfg_;
  std::string name_;
  std::string name_sql_;
  std::vector<sockaddr_in> peers_;
  int32_t last_beat_ = 0;
  int32_t last_sweep_ = 0;
};

}  // namespace zovezeri
