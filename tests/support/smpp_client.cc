/*
 * Gives tests an SMPP client over a blocking loopback TCP socket. Requests are filled into
 * libsmpp34 structures, packed by pack_pdu and written whole by send_raw. Answers are cut out of
 * the in_ buffer by read, which frames PDUs by the length in their 16-byte header. read_answer
 * sits on read and replies to the server's enquire_link, so bind and submit see only their own
 * responses. A failed connect leaves fd_ at -1 and closed_ set, so later sends are skipped and
 * reads return none at once.
 */
#include "support/smpp_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>

namespace zovezeri::testing {

using smpp::pack_pdu;
using smpp::unpack_pdu;

SmppClient::SmppClient(int port) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd_);
    fd_ = -1;
    closed_ = true;
  }
}

SmppClient::~SmppClient() {
  if (fd_ < 0) return;
  shutdown(fd_, SHUT_RDWR);  // wakes a thread blocked sending on it
  close(fd_);
}

void SmppClient::shutdown_both() {
  if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
}

// Loops because send may write only part of the buffer; an error or a zero return stops it
// silently. MSG_NOSIGNAL makes writing to a socket the server closed return an error instead of
// raising SIGPIPE in the test process.
void SmppClient::send_raw(const std::string& bytes) {
  if (fd_ < 0) return;
  size_t off = 0;
  while (off < bytes.size()) {
    const ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

void SmppClient::send(uint32_t cmd, void* pdu) {
  uint8_t buf[8192];
  int len = 0;
  std::string why;
  // A pack failure throws with the reason pack_pdu gives; only the packed `len` bytes are sent.
  if (!pack_pdu(cmd, pdu, buf, sizeof buf, &len, &why))
    throw std::runtime_error("libsmpp34 cannot pack: " + why);
  send_raw(std::string(reinterpret_cast<char*>(buf), static_cast<size_t>(len)));
}

// Only the four header fields are set, so any command without a body (enquire_link_resp, unbind
// and so on) can be sent through this structure.
void SmppClient::send_header(uint32_t cmd, uint32_t status, uint32_t seq) {
  generic_nack_t h;
  memset(&h, 0, sizeof h);
  h.command_id = cmd;
  h.command_status = status;
  h.sequence_number = seq;
  send(cmd, &h);
}

std::optional<SmppPdu> SmppClient::read(int ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    // A PDU already buffered is returned before the socket is checked, so whole PDUs come out even
    // after the server closed.
    if (in_.size() >= 16) {
      const auto* p = reinterpret_cast<const uint8_t*>(in_.data());
      // The length is the big-endian first word: bytes 00 00 00 15 give 21, and the PDU is cut
      // only once 21 bytes are buffered.
      const uint32_t len = uint32_t{p[0]} << 24 | p[1] << 16 | p[2] << 8 | p[3];
      if (len >= 16 && in_.size() >= len) {
        SmppPdu out;
        out.bytes = in_.substr(0, len);
        in_.erase(0, len);
        const auto* b = reinterpret_cast<const uint8_t*>(out.bytes.data());
        // Reads the header words at offsets 4, 8 and 12: command_id, command_status and
        // sequence_number.
        const auto word = [&](int at) {
          return uint32_t{b[at]} << 24 | b[at + 1] << 16 | b[at + 2] << 8 | b[at + 3];
        };
        out.cmd = word(4);
        out.status = word(8);
        out.seq = word(12);
        return out;
      }
    }
    if (fd_ < 0 || closed_) return std::nullopt;
    // The time left is computed again on every pass, so wake-ups without a whole PDU do not
    // stretch the total wait beyond `ms`.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) return std::nullopt;
    pollfd pfd{fd_, POLLIN, 0};
    // A poll time-out loops back to the deadline check, which then returns none.
    if (poll(&pfd, 1, static_cast<int>(left)) <= 0) continue;
    char buf[65536];
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    // Zero means the server closed and a negative value is an error; both set closed_, and the
    // next pass returns none.
    if (n <= 0) {
      closed_ = true;
      continue;
    }
    in_.append(buf, static_cast<size_t>(n));
  }
}

// Each enquire_link is answered with ESME_ROK and its own sequence number, then reading starts
// again with a fresh `ms`, so the total wait can exceed `ms` while the server keeps probing.
std::optional<SmppPdu> SmppClient::read_answer(int ms) {
  for (;;) {
    auto p = read(ms);
    if (!p || p->cmd != ENQUIRE_LINK) return p;
    send_header(ENQUIRE_LINK_RESP, ESME_ROK, p->seq);
  }
}

bool SmppClient::wait_closed(int ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!closed_ && std::chrono::steady_clock::now() < deadline) read(50);
  return closed_;
}

uint32_t SmppClient::bind(uint32_t cmd, const std::string& system_id, const std::string& password) {
  bind_transmitter_t b;
  memset(&b, 0, sizeof b);
  b.command_id = cmd;
  b.sequence_number = next_seq();
  // snprintf cuts the text to the field size and always terminates it.
  snprintf(reinterpret_cast<char*>(b.system_id), sizeof b.system_id, "%s", system_id.c_str());
  snprintf(reinterpret_cast<char*>(b.password), sizeof b.password, "%s", password.c_str());
  b.interface_version = 0x34;
  send(cmd, &b);
  const auto r = read_answer();
  // 0xffffffff means no answer in time or a closed connection; 0xfffffffe means the answer was not
  // this bind's response, whose id is the request's with the 0x80000000 bit set.
  if (!r) return 0xffffffff;
  if (r->cmd != (cmd | 0x80000000)) return 0xfffffffe;
  return r->status;
}

// Does not wait for the answer; the caller pairs the returned sequence number with the
// submit_sm_resp.
uint32_t SmppClient::send_submit(const SmppSubmit& s) {
  submit_sm_t p;
  memset(&p, 0, sizeof p);
  p.command_id = SUBMIT_SM;
  p.sequence_number = next_seq();
  snprintf(reinterpret_cast<char*>(p.source_addr), sizeof p.source_addr, "%s", s.from.c_str());
  p.source_addr_ton = 5;
  p.dest_addr_ton = s.ton;
  p.dest_addr_npi = 1;
  snprintf(reinterpret_cast<char*>(p.destination_addr), sizeof p.destination_addr, "%s",
           s.to.c_str());
  p.esm_class = s.esm_class;
  p.registered_delivery = s.registered_delivery;
  p.data_coding = s.data_coding;
  // A longer text is cut to the field size, and sm_length holds its length in one byte.
  const size_t n = std::min(s.short_message.size(), sizeof p.short_message);
  memcpy(p.short_message, s.short_message.data(), n);
  p.sm_length = static_cast<uint8_t>(n);
  std::vector<tlv_t> tlvs;
  // The TLVs are chained through `next` pointers into this vector; reserving four slots (the
  // payload plus three sar fields) keeps it from reallocating and moving elements that earlier
  // pointers and references point at.
  tlvs.reserve(4);
  const auto add = [&](uint16_t tag) -> tlv_t& {
    tlv_t t;
    memset(&t, 0, sizeof t);
    t.tag = tag;
    tlvs.push_back(t);
    if (tlvs.size() > 1) tlvs[tlvs.size() - 2].next = &tlvs.back();
    return tlvs.back();
  };
  if (s.payload) {
    tlv_t& t = add(TLVID_message_payload);
    t.length = static_cast<uint16_t>(std::min(s.payload->size(), sizeof t.value.octet));
    memcpy(t.value.octet, s.payload->data(), t.length);
  }
  // `sar` must hold at least three values: reference number, total segments and segment number, in
  // that order.
  if (s.sar) {
    tlv_t& r = add(TLVID_sar_msg_ref_num);
    r.length = 2;
    r.value.val16 = static_cast<uint16_t>((*s.sar)[0]);
    tlv_t& t = add(TLVID_sar_total_segments);
    t.length = 1;
    t.value.val08 = static_cast<uint8_t>((*s.sar)[1]);
    tlv_t& q = add(TLVID_sar_segment_seqnum);
    q.length = 1;
    q.value.val08 = static_cast<uint8_t>((*s.sar)[2]);
  }
  // Null when no TLV was added; the vector is still in scope while send packs the chain.
  p.tlv = tlvs.empty() ? nullptr : &tlvs[0];
  send(SUBMIT_SM, &p);
  return p.sequence_number;
}

std::pair<uint32_t, std::string> SmppClient::submit(const SmppSubmit& s) {
  const uint32_t seq = send_submit(s);
  const auto r = read_answer();
  if (!r) return {0xffffffff, ""};
  // The response must match both in command and in sequence number.
  if (r->cmd != SUBMIT_SM_RESP || r->seq != seq) return {0xfffffffe, ""};
  return {r->status, submit_resp_id(*r)};
}

std::string submit_resp_id(const SmppPdu& p) {
  // An error status yields an empty id and no unpacking; a PDU libsmpp34 cannot unpack yields "?".
  if (p.status != 0) return "";
  submit_sm_resp_t r;
  if (!unpack_pdu(SUBMIT_SM_RESP, &r, reinterpret_cast<const uint8_t*>(p.bytes.data()),
                  static_cast<uint32_t>(p.bytes.size())))
    return "?";
  return reinterpret_cast<const char*>(r.message_id);
}

}  // namespace zovezeri::testing
