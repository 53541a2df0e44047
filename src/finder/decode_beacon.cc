// The JSON beacon, read with nlohmann/json's event (SAX) parser: a strict
// RFC 8259 reader that checks UTF-8 and \u escapes itself and keeps no tree.
// The events go straight into the few members we take.
#include <array>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "finder/sighting.h"

namespace corvos::find {
namespace {

using json = nlohmann::json;

constexpr std::string_view SERVICE = "corvos-discovery";

enum Member : std::size_t { CORVD_STATUS, HOSTNAME, IP, MAC, MODEL, PLATFORM, SERVICE_KEY, UPTIME_S, OTHER };
constexpr std::array<std::string_view, OTHER> MEMBER_KEYS = {
    "corvd_status", "hostname", "ip", "mac", "model", "platform", "service", "uptime_s"};

Member member_of(std::string_view key) {
  for (std::size_t i = 0; i < MEMBER_KEYS.size(); ++i) {
    if (MEMBER_KEYS[i] == key) return static_cast<Member>(i);
  }
  return OTHER;
}

// Collects the top-level members of the document. It never stops the parse
// early: whether the whole text is JSON decides "malformed" before anything
// about its content does.
class BeaconEvents {
 public:
  bool null() { return scalar(Kind::null); }
  bool boolean(bool) { return scalar(Kind::other); }
  bool number_integer(json::number_integer_t) { return scalar(Kind::other); }
  bool number_unsigned(json::number_unsigned_t value) {
    if (depth_ == 1 && member_ == UPTIME_S) uptime_ = value;
    return scalar(Kind::unsigned_number);
  }
  bool number_float(json::number_float_t, const json::string_t&) { return scalar(Kind::other); }
  bool string(json::string_t& value) {
    if (depth_ == 1 && member_ < OTHER) texts_[member_] = std::move(value);
    return scalar(Kind::string);
  }
  bool binary(json::binary_t&) { return scalar(Kind::other); }
  bool start_object(std::size_t) {
    if (depth_ == 0) object_ = true;
    return start_container();
  }
  bool key(json::string_t& key) {
    if (depth_ != 1) return true;
    member_ = member_of(key);
    if (member_ < OTHER) {
      if (seen_[member_]) duplicate_ = true;
      seen_[member_] = true;
    }
    return true;
  }
  bool end_object() { return end_container(); }
  bool start_array(std::size_t) { return start_container(); }
  bool end_array() { return end_container(); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
    error_at_ = position;
    return false;
  }
  std::size_t error_at() const { return error_at_; }

  // The sighting, or why there is none; called after a successful parse.
  Decoded result() {
    if (!object_) return Skipped{false, "beacon port: JSON that is not an object"};
    if (!seen_[SERVICE_KEY] || !texts_[SERVICE_KEY] || *texts_[SERVICE_KEY] != SERVICE) {
      return Skipped{false, "beacon port: JSON without \"service\":\"corvos-discovery\""};
    }
    if (duplicate_) return Skipped{true, "beacon: a member given twice"};
    if (wrong_type_) return Skipped{true, "beacon: a member of the wrong type"};
    Sighting sighting;
    sighting.channel = Channel::beacon;
    sighting.corvd_status = std::move(texts_[CORVD_STATUS]);
    sighting.hostname = std::move(texts_[HOSTNAME]);
    sighting.ip = std::move(texts_[IP]);
    sighting.mac = std::move(texts_[MAC]);
    sighting.model = std::move(texts_[MODEL]);
    sighting.platform = std::move(texts_[PLATFORM]);
    sighting.uptime_s = uptime_;
    if (!sighting.ip && !sighting.mac) return Skipped{true, "beacon: neither \"ip\" nor \"mac\""};
    return checked_forms(std::move(sighting), "beacon");
  }

 private:
  enum class Kind { null, string, unsigned_number, other };

  bool scalar(Kind kind) {
    if (depth_ == 1) check_type(kind);
    return true;
  }
  bool start_container() {
    if (depth_ == 1) check_type(Kind::other);
    ++depth_;
    return true;
  }
  bool end_container() {
    --depth_;
    return true;
  }

  // Texts must be strings; "uptime_s" an unsigned integer or null. Only
  // "service" may be anything: a beacon of some other service is simply not
  // ours.
  void check_type(Kind kind) {
    if (member_ == OTHER || member_ == SERVICE_KEY) return;
    const bool ok =
        member_ == UPTIME_S ? kind == Kind::unsigned_number || kind == Kind::null : kind == Kind::string;
    if (!ok) wrong_type_ = true;
  }

  std::size_t error_at_ = 0;
  std::size_t depth_ = 0;
  Member member_ = OTHER;
  bool object_ = false;
  bool duplicate_ = false;
  bool wrong_type_ = false;
  std::array<bool, OTHER> seen_{};
  std::array<std::optional<std::string>, OTHER> texts_;
  std::optional<std::uint64_t> uptime_;
};

}  // namespace

Decoded decode_beacon(std::span<const std::uint8_t> datagram) {
  if (datagram.size() > MAX_BEACON_DATAGRAM) return Skipped{true, "beacon: datagram too long"};
  try {
    BeaconEvents events;
    if (!json::sax_parse(datagram.begin(), datagram.end(), &events)) {
      return Skipped{true, "beacon: not JSON, or not UTF-8, at byte " + std::to_string(events.error_at())};
    }
    return events.result();
  } catch (...) {
    // nlohmann/json reports parse errors through the events, not by
    // throwing; this boundary is for anything else (memory).
    return Skipped{true, "beacon: could not be read"};
  }
}

}  // namespace corvos::find
