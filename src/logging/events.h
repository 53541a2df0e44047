// The event catalogue: every run-time report of the program is one of these
// events. Each event type fixes its level, its message text and the order and
// kind of its fields, so a caller only supplies the field values.
//
// Field kinds: a number (printed in decimal), a text (printed exactly) or a
// quoted text (printed between double quotes).
#pragma once

#include <cstdint>
#include <string_view>

namespace corvos::log {

enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// One number per catalogue entry; the filter's verdict is kept per id.
enum class EventId : std::uint8_t {
  ServiceExitedWithError,
  ListeningForRequests,
  WatchingButton,
  PeriodicBurstFailed,
  ButtonTriggeredBurst,
  ButtonBurstFailed,
  BurstSent,
  PacketSendFailed,
  IpmacReplyFailed,
  BitmainReplyFailed,
  AnsweredRequest,
  ReceiveFailed,
  ButtonReadFailed,
  RequestDropped,
  Count_
};

namespace events {

struct ServiceExitedWithError {
  std::string_view error;
};
struct ListeningForRequests {
  std::uint16_t port;
};
struct WatchingButton {
  std::uint32_t gpio;
  std::string_view path;
};
struct PeriodicBurstFailed {
  std::string_view error;
};
struct ButtonTriggeredBurst {
  std::uint32_t gpio;
};
struct ButtonBurstFailed {
  std::string_view error;
};
struct BurstSent {
  std::string_view model;
  std::string_view ip;
  std::string_view mac;
};
struct PacketSendFailed {
  std::string_view target;  // quoted: target="mdns"
  std::string_view error;
};
struct IpmacReplyFailed {
  std::string_view peer;
  std::string_view error;
};
struct BitmainReplyFailed {
  std::string_view peer;
  std::string_view error;
};
struct AnsweredRequest {
  std::string_view peer;
  std::uint64_t request_len;
  std::string_view ip;
  std::string_view mac;
};
struct ReceiveFailed {
  std::string_view error;
};
struct ButtonReadFailed {
  std::uint32_t gpio;
  std::string_view path;
  std::string_view error;
};
// DEBUG: a request that was neither a broadcast nor from a directly
// connected subnet, dropped unanswered. Hidden by the default filter.
struct RequestDropped {
  std::string_view peer;
  std::string_view destination;
};

}  // namespace events
}  // namespace corvos::log
