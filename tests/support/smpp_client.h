// An SMPP client for the tests, on a real TCP connection to loopback: every
// PDU packed and unpacked by libsmpp34, as the server's are; raw bytes for
// the PDUs a hostile client sends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "smpp/libsmpp34.h"

namespace zovezeri::testing {

struct SmppPdu {
  uint32_t cmd = 0, status = 0, seq = 0;
  std::string bytes;  // the whole PDU
};

// What a test puts in a submit_sm.
struct SmppSubmit {
  std::string to = "+15550100";
  std::string from = "shop";
  uint8_t ton = 1;
  uint8_t data_coding = 0;
  uint8_t esm_class = 0;
  uint8_t registered_delivery = 0;
  std::string short_message;
  std::optional<std::string> payload;  // message_payload
  // sar_msg_ref_num, sar_total_segments, sar_segment_seqnum
  std::optional<std::vector<int>> sar;
};

class SmppClient {
 public:
  explicit SmppClient(int port);
  ~SmppClient();
  SmppClient(const SmppClient&) = delete;
  SmppClient& operator=(const SmppClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  // Shuts the connection down both ways (a thread blocked sending on it
  // wakes); the object stays.
  void shutdown_both();
  void send_raw(const std::string& bytes);
  // Packs `pdu` (a libsmpp34 structure whose command_id, command_status and
  // sequence_number are set) and sends it.
  void send(uint32_t cmd, void* pdu);
  void send_header(uint32_t cmd, uint32_t status, uint32_t seq);
  // The next PDU within `ms` milliseconds; none on time-out or when the
  // server closed (closed() then holds).
  std::optional<SmppPdu> read(int ms = 5000);
  // The next PDU that is not an enquire_link from the server (those are
  // answered).
  std::optional<SmppPdu> read_answer(int ms = 5000);
  bool closed() const { return closed_; }
  // Reads until the server closes the connection; false after `ms`.
  bool wait_closed(int ms = 5000);

  // A bind of `cmd` (BIND_TRANSMITTER...); the status of its response.
  uint32_t bind(uint32_t cmd, const std::string& system_id, const std::string& password);
  // Sends a submit_sm; its sequence number.
  uint32_t send_submit(const SmppSubmit& s);
  // A submit_sm and its submit_sm_resp: the status and message_id.
  std::pair<uint32_t, std::string> submit(const SmppSubmit& s);
  uint32_t next_seq() { return seq_++; }

 private:
  int fd_ = -1;
  bool closed_ = false;
  std::string in_;
  uint32_t seq_ = 1;
};

// The message_id of a submit_sm_resp.
std::string submit_resp_id(const SmppPdu& p);

}  // namespace zovezeri::testing
