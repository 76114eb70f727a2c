/*
 * Builds the datagrams a simulated gateway line sends, and reads what the server sends back
 * through the line's own UdpPeer. keepalive_text and report_text both take the next number from
 * the shared `seq`, so keepalives and reports are numbered on one count. collect records every
 * datagram in `received` and, while auto_ack is set, answers background commands with ack, which
 * parses the send id from the second word.
 */
#include "support/gateway_line.h"

#include <cstdlib>

namespace zovezeri::testing {
namespace {

// These are the first words that mark a datagram as a background command expecting an "OK" answer.
constexpr std::string_view kCommands[] = {"status_flag", "set_num",           "disable_sim",
                                          "callout_ctl", "reset_remain_time", "set_exp_time"};

// With no blank, find gives npos and substr keeps the whole string.
std::string_view first_word(std::string_view s) { return s.substr(0, s.find(' ')); }

}  // namespace

GatewayLine::GatewayLine(int server_port, std::string name, std::string password, const char* ip)
    : server_port_(server_port), name_(std::move(name)), password_(std::move(password)), peer_(ip) {}

std::string GatewayLine::keepalive_text() {
  // Pre-increment: the first keepalive of a fresh line is req:1.
  std::string s = "req:" + std::to_string(++seq) + ";id:" + name_ + ";pass:" + password_ +
                  ";num:" + ka.num + ";signal:" + std::to_string(ka.signal) +
                  ";gsm_status:" + ka.gsm_status + ";voip_status:" + ka.voip_status +
                  ";voip_state:" + ka.voip_state + ";";
  // An unset remain_time leaves field 9 empty, giving ";;", because the next part starts with its
  // own ';'.
  if (ka.remain_time) s += "remain_time:" + std::to_string(*ka.remain_time);
  s += ";imei:" + ka.imei + ";imsi:" + ka.imsi + ";iccid:" + ka.iccid + ";pro:" + ka.pro + ";";
  // With disable_status set, `extra` is always written before field 15, even when empty; otherwise
  // the datagram ends after the carrier unless `extra` holds text.
  if (ka.disable_status) {
    s += ka.extra + ";disable_status:" + std::to_string(*ka.disable_status) + ";";
  } else if (!ka.extra.empty()) {
    s += ka.extra + ";";
  }
  return s;
}

std::string GatewayLine::report_text(std::string_view keyword, std::string_view tail) {
  std::string s(keyword);
  s += ":" + std::to_string(++seq) + ";id:" + name_ + ";password:" + password_ + ";";
  s += tail;
  return s;
}

void GatewayLine::send(std::string_view bytes) { peer_.send(server_port_, bytes); }

std::vector<std::string> GatewayLine::collect(int timeout_ms) {
  std::vector<std::string> got;
  // The first recv waits up to timeout_ms and each later one waits 0, so collecting stops as soon
  // as the queue is empty.
  for (auto d = peer_.recv(timeout_ms); d; d = peer_.recv(0)) {
    if (auto_ack && is_background_cmd(*d)) ack(*d);
    got.push_back(*d);
    received.push_back(*d);
  }
  return got;
}

void GatewayLine::ack(std::string_view command) {
  auto id = send_id_of(command);
  // A command with no numeric second word gets no answer.
  if (!id) return;
  send(std::string(first_word(command)) + " " + std::to_string(*id) + " OK");
}

bool GatewayLine::is_background_cmd(std::string_view datagram) {
  const std::string_view word = first_word(datagram);
  for (std::string_view c : kCommands) {
    if (word == c) return true;
  }
  return false;
}

std::optional<int> GatewayLine::send_id_of(std::string_view datagram) {
  const size_t blank = datagram.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  const std::string rest(datagram.substr(blank + 1));
  char* end = nullptr;
  // For "status_flag 77 0 pw", rest is "77 0 pw" and strtol stops at the blank, giving 77; an end
  // equal to the start means no digits were read.
  const long v = strtol(rest.c_str(), &end, 10);
  if (end == rest.c_str()) return std::nullopt;
  return static_cast<int>(v);
}

}  // namespace zovezeri::testing
