// The event catalogue: every run-time report of the program is one of these
// events. Each event type fixes its level, its message text and the order and
// kind of its fields, so a caller only supplies the field values:
//
//   log.emit(log::events::BurstSent{model, ip, mac});
//
// Field kinds: a number (printed in decimal), a text (printed exactly) or a
// quoted text (printed between double quotes).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace corvos::log {

// From most severe to most verbose; the number is the one the filter accepts
// in place of the name ("0" is "off").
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
  DatagramIgnored,
  RequestOverBudget,
  FinderReplyFailed,
  Count_
};

inline constexpr std::size_t EVENT_COUNT = static_cast<std::size_t>(EventId::Count_);

enum class FieldKind : std::uint8_t { Number, Text, QuotedText };

// One named field of an event, ready for the line formatter. Views only: it
// lives no longer than the event it was taken from.
struct Field {
  std::string_view name;
  FieldKind kind;
  std::string_view text;     // Text and QuotedText
  std::uint64_t number = 0;  // Number
};

constexpr Field number_field(std::string_view name, std::uint64_t value) {
  return Field{name, FieldKind::Number, {}, value};
}
constexpr Field text_field(std::string_view name, std::string_view value) {
  return Field{name, FieldKind::Text, value, 0};
}
constexpr Field quoted_field(std::string_view name, std::string_view value) {
  return Field{name, FieldKind::QuotedText, value, 0};
}

namespace events {

struct ServiceExitedWithError {
  static constexpr EventId id = EventId::ServiceExitedWithError;
  static constexpr Level level = Level::Warn;
  static constexpr std::string_view message = "discovery service exited with error";
  std::string_view error;
  std::array<Field, 1> fields() const { return {text_field("error", error)}; }
};

struct ListeningForRequests {
  static constexpr EventId id = EventId::ListeningForRequests;
  static constexpr Level level = Level::Info;
  static constexpr std::string_view message =
      "listening for Bitmain IP Reporter discovery requests";
  std::uint16_t port;
  std::array<Field, 1> fields() const { return {number_field("port", port)}; }
};

struct WatchingButton {
  static constexpr EventId id = EventId::WatchingButton;
  static constexpr Level level = Level::Info;
  static constexpr std::string_view message = "watching recovery-button GPIO read-only";
  std::uint32_t gpio;
  std::string_view path;
  std::array<Field, 2> fields() const {
    return {number_field("gpio", gpio), text_field("path", path)};
  }
};

struct PeriodicBurstFailed {
  static constexpr EventId id = EventId::PeriodicBurstFailed;
  static constexpr Level level = Level::Warn;
  static constexpr std::string_view message = "periodic discovery burst failed";
  std::string_view error;
  std::array<Field, 1> fields() const { return {text_field("error", error)}; }
};

struct ButtonTriggeredBurst {
  static constexpr EventId id = EventId::ButtonTriggeredBurst;
  static constexpr Level level = Level::Info;
  static constexpr std::string_view message = "recovery-button edge triggered discovery burst";
  std::uint32_t gpio;
  std::array<Field, 1> fields() const { return {number_field("gpio", gpio)}; }
};

struct ButtonBurstFailed {
  static constexpr EventId id = EventId::ButtonBurstFailed;
  static constexpr Level level = Level::Warn;
  static constexpr std::string_view message = "button-triggered discovery burst failed";
  std::string_view error;
  std::array<Field, 1> fields() const { return {text_field("error", error)}; }
};

struct BurstSent {
  static constexpr EventId id = EventId::BurstSent;
  static constexpr Level level = Level::Info;
  static constexpr std::string_view message = "discovery burst sent";
  std::string_view model;
  std::string_view ip;
  std::string_view mac;
  std::array<Field, 3> fields() const {
    return {text_field("model", model), text_field("ip", ip), text_field("mac", mac)};
  }
};

struct PacketSendFailed {
  static constexpr EventId id = EventId::PacketSendFailed;
  static constexpr Level level = Level::Warn;
  static constexpr std::string_view message = "discovery packet send failed";
  std::string_view target;  // quoted: target="mdns"
  std::string_view error;
  std::array<Field, 2> fields() const {
    return {quoted_field("target", target), text_field("error", error)};
  }
};

struct IpmacReplyFailed {
  static constexpr EventId id = EventId::IpmacReplyFailed;
  static constexpr Level level = Level::Warn;
  static constexpr std::string_view message = "ipmac discovery reply failed";
  std::string_view peer;
  std::string_view error;
  std::array<Field, 2> fields() const {
    return {text_field("peer", peer), text_field("error", error)};
  }
};

struct BitmainReplyFailed {
  static constexpr EventId id = EventId::BitmainReplyFailed;
  static constexpr Level level = Level::Warn;
  static constexpr std::string_view message = "Bitmain-compatible discovery reply failed";
  std::string_view peer;
  std::string_view error;
  std::array<Field, 2> fields() const {
    return {text_field("peer", peer), text_field("error", error)};
  }
};

struct AnsweredRequest {
  static constexpr EventId id = EventId::AnsweredRequest;
  static constexpr Level level = Level::Info;
  static constexpr std::string_view message = "answered IP Reporter discovery request";
  std::string_view peer;
  std::uint64_t request_len;
  std::string_view ip;
  std::string_view mac;
  std::array<Field, 4> fields() const {
    return {text_field("peer", peer), number_field("request_len", request_len),
            text_field("ip", ip), text_field("mac", mac)};
  }
};

struct ReceiveFailed {
  static constexpr EventId id = EventId::ReceiveFailed;
  static constexpr Level level = Level::Warn;
  static constexpr std::string_view message = "IP Reporter discovery receive failed";
  std::string_view error;
  std::array<Field, 1> fields() const { return {text_field("error", error)}; }
};

struct ButtonReadFailed {
  static constexpr EventId id = EventId::ButtonReadFailed;
  static constexpr Level level = Level::Warn;
  static constexpr std::string_view message =
      "recovery-button GPIO read failed; continuing periodic beacon";
  std::uint32_t gpio;
  std::string_view path;
  std::string_view error;
  std::array<Field, 3> fields() const {
    return {number_field("gpio", gpio), text_field("path", path), text_field("error", error)};
  }
};

// DEBUG: a request that was neither a broadcast nor from a directly
// connected subnet, dropped unanswered. Hidden by the default filter.
struct RequestDropped {
  static constexpr EventId id = EventId::RequestDropped;
  static constexpr Level level = Level::Debug;
  static constexpr std::string_view message =
      "dropped IP Reporter request from off-link sender";
  std::string_view peer;
  std::string_view destination;
  std::array<Field, 2> fields() const {
    return {text_field("peer", peer), text_field("destination", destination)};
  }
};

// DEBUG: a datagram on the IP Reporter port that is not a request (a reply
// or announcement of the protocol itself, or one from a well-known port),
// ignored unanswered. `reason` is one of the fixed texts of the responder.
// Hidden by the default filter.
struct DatagramIgnored {
  static constexpr EventId id = EventId::DatagramIgnored;
  static constexpr Level level = Level::Debug;
  static constexpr std::string_view message =
      "ignored IP Reporter datagram that is not a request";
  std::string_view peer;
  std::string_view reason;
  std::array<Field, 2> fields() const {
    return {text_field("peer", peer), text_field("reason", reason)};
  }
};

// DEBUG: a request from a sender that has asked more than its budget
// allows (see SenderBudget), dismissed unanswered. `reason` is one of the
// fixed texts of budget_reason. Hidden by the default filter.
struct RequestOverBudget {
  static constexpr EventId id = EventId::RequestOverBudget;
  static constexpr Level level = Level::Debug;
  static constexpr std::string_view message =
      "dismissed IP Reporter request over the sender's budget";
  std::string_view peer;
  std::string_view reason;
  std::array<Field, 2> fields() const {
    return {text_field("peer", peer), text_field("reason", reason)};
  }
};

// A reply to corvos-find's query (the beacon or the announcement) could not
// be sent.
struct FinderReplyFailed {
  static constexpr EventId id = EventId::FinderReplyFailed;
  static constexpr Level level = Level::Warn;
  static constexpr std::string_view message = "corvos-find query reply failed";
  std::string_view target;  // quoted: target="corv"
  std::string_view peer;
  std::string_view error;
  std::array<Field, 3> fields() const {
    return {quoted_field("target", target), text_field("peer", peer), text_field("error", error)};
  }
};

}  // namespace events

// Every catalogue event type, in EventId order.
template <class... E>
struct EventList {};
using Catalogue = EventList<events::ServiceExitedWithError, events::ListeningForRequests,
                            events::WatchingButton, events::PeriodicBurstFailed,
                            events::ButtonTriggeredBurst, events::ButtonBurstFailed,
                            events::BurstSent, events::PacketSendFailed, events::IpmacReplyFailed,
                            events::BitmainReplyFailed, events::AnsweredRequest,
                            events::ReceiveFailed, events::ButtonReadFailed,
                            events::RequestDropped, events::DatagramIgnored,
                            events::RequestOverBudget, events::FinderReplyFailed>;

namespace detail {
template <class... E>
constexpr bool in_id_order(EventList<E...>) {
  std::size_t i = 0;
  return sizeof...(E) == EVENT_COUNT && ((static_cast<std::size_t>(E::id) == i++) && ...);
}
template <class... E>
constexpr std::array<Level, sizeof...(E)> levels_of(EventList<E...>) {
  return {E::level...};
}
}  // namespace detail

static_assert(detail::in_id_order(Catalogue{}), "each event type sits at its own EventId");

// The level of each catalogue entry, indexed by EventId.
inline constexpr std::array<Level, EVENT_COUNT> EVENT_LEVELS = detail::levels_of(Catalogue{});

}  // namespace corvos::log
