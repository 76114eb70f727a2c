// The SMPP server's consumer of the event stream (its name in
// `event_cursor`: "smpp"): each received SMS becomes a `smpp_delivery` row
// for every live account with the scopes `smpp` and `mo`, and each result
// or delivery report of a destination submitted over SMPP with receipts
// asked becomes a receipt row for its account (one per message id the
// client was given: the destination's, and its held parts'). The stream's
// kept cursor moves only after the rows are written, so a restart neither
// skips nor loses one; the rows wait there until a bind answers
// deliver_sm with ESME_ROK (the Server sends them).
//
// Threads: start() runs it on a thread of its own with its own database
// connection; stop() ends it. The oldest waiting row's age per account can
// be read from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/config.h"

namespace zovezeri::smpp {

inline constexpr const char* kFeedConsumer = "smpp";

// The receipt text: "id:... sub:001 dlvrd:... submit date:YYMMDDhhmm done
// date:YYMMDDhhmm stat:... err:... text:..." (the first 20 characters).
std::string receipt_text(const std::string& id, uint8_t state, int error, int64_t submitted,
                         int64_t done, const std::string& text);

class Feed {
 public:
  Feed(const Config& cfg, Clock& clock);
  ~Feed();
  void start();
  void stop();
  // Account name -> seconds the oldest waiting deliver_sm has waited.
  std::map<std::string, int64_t> oldest() const;

 private:
  class Run;
  void run();

  const Config& cfg_;
  Clock& clock_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::map<std::string, int64_t> oldest_;
};

}  // namespace zovezeri::smpp
