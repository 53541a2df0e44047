// The JSON beacon: one compact object, keys in byte order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "identity/device_identity.h"

namespace corvos {

// The beacon's bytes for `identity`. Reads `clock.wall_now()` once for "ts"
// (0 before the epoch). Never fails.
std::string render_beacon(const DeviceIdentity& identity, const Clock& clock = system_clock());

// Writes one flat JSON object compactly into a single buffer: strings,
// unsigned integers and null, nothing nested. Keys must be added in strictly
// ascending byte order (the order a key-ordered map would write them in);
// finish() reports a key that breaks that order as a failure. Keys must
// outlive the writer.
class JsonObjectWriter {
 public:
  explicit JsonObjectWriter(std::size_t reserve = 0);

  void add_string(std::string_view key, std::string_view value);
  void add_uint(std::string_view key, std::uint64_t value);
  void add_null(std::string_view key);

  // The document, or nothing when a key came out of order or twice.
  std::optional<std::string> finish() &&;

 private:
  void begin_member(std::string_view key);

  std::string out_;
  std::string_view last_key_;
  bool has_members_ = false;
  bool failed_ = false;
};

// Appends `text` as a JSON string: the quotes, then the bytes with only the
// double quote, the backslash and the control bytes 0x00 to 0x1F escaped.
void append_json_string(std::string& out, std::string_view text);

}  // namespace corvos
