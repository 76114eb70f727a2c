// A simulated gateway line: one SIM channel with its name and password on its
// own loopback UDP socket (a UdpPeer), talking to the worker's port.
//
// It builds keepalives from the fields in `ka` (change any of them before
// sending) and numbered reports, keeps every datagram the server sends it in
// `received`, and answers background commands ("status_flag 77 0 pw") with
// "status_flag 77 OK" when told to (`ack`, or `auto_ack` while collecting).
// It runs in the test's thread: send, run the worker's pass, then collect.
//
//   GatewayLine line(h.port(), "L1", "pw");
//   line.ka.disable_status = 0;
//   h.deliver(line.keepalive_text(), &line.peer());
//   auto got = line.collect();   // {"reg:1;status:200;v:1;", "status_flag 7 0 pw"}
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/udp_peer.h"

namespace zovezeri::testing {

// The fifteen positional keepalive fields. An unset optional leaves its field
// out: remain_time sends an empty field 9, disable_status ends the datagram
// after field 14 (and `extra` empty after the carrier, field 13).
struct KeepaliveFields {
  std::string num = "";
  int signal = 25;
  std::string gsm_status = "LOGIN";
  std::string voip_status = "REGISTERED";
  std::string voip_state = "IDLE";
  std::optional<int> remain_time;
  std::string imei = "356938035643809";
  std::string imsi = "310150123456789";
  std::string iccid = "8901260123456789012";
  std::string pro = "Carrier";
  std::string extra = "";  // field 14, not read by the server
  std::optional<int> disable_status;
};

class GatewayLine {
 public:
  // `ip`: the line's own loopback address (another gateway's host).
  GatewayLine(int server_port, std::string name, std::string password,
              const char* ip = "127.0.0.1");

  const std::string& name() const { return name_; }
  const std::string& password() const { return password_; }
  UdpPeer& peer() { return peer_; }
  int port() const { return peer_.port(); }

  // The next keepalive, numbered one above the previous datagram.
  std::string keepalive_text();
  // "KEYWORD:<n>;id:<name>;password:<password>;<tail>" with the next number.
  std::string report_text(std::string_view keyword, std::string_view tail);
  // Sends bytes to the server's port.
  void send(std::string_view bytes);
  void send_keepalive() { send(keepalive_text()); }

  // Datagrams that arrived within `timeout_ms` (and any already queued
  // behind them), appended to `received`. Acknowledges background commands
  // among them while `auto_ack` is set.
  std::vector<std::string> collect(int timeout_ms = 100);
  // Sends "<command> <send id> OK" for a background command datagram.
  void ack(std::string_view command);

  // Whether a datagram is a background command, and its send id.
  static bool is_background_cmd(std::string_view datagram);
  static std::optional<int> send_id_of(std::string_view datagram);

  KeepaliveFields ka;
  bool auto_ack = false;
  std::vector<std::string> received;
  int seq = 0;  // number of the last datagram built

 private:
  int server_port_;
  std::string name_;
  std::string password_;
  UdpPeer peer_;
};

}  // namespace zovezeri::testing
