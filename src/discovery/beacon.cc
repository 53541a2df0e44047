/*
 * Renders a device's identity as a one-line JSON beacon. render_beacon feeds each member through
 * JsonObjectWriter, which appends the keys and values to one buffer and escapes strings through a
 * 256-entry byte table. The writer marks itself failed if a key does not come strictly after the
 * one before, or if a number cannot be written; finish() then returns nothing and the beacon falls
 * back to "{}". KEYS is checked at compile time to be ascending, so render_beacon's fixed order
 * passes the writer's check.
 */
#include "discovery/beacon.h"

#include <array>
#include <charconv>
#include <chrono>

namespace corvos {
namespace {

// How each byte is written inside a JSON string: an empty entry copies the
// byte, any other entry replaces it.
constexpr std::array<std::string_view, 256> make_escape_table() {
  // Only control bytes, the quote and the backslash are replaced; bytes 0x80 and above are copied,
  // so UTF-8 passes through unchanged.
  std::array<std::string_view, 256> table{};
  constexpr std::string_view controls[32] = {
      "\\u0000", "\\u0001", "\\u0002", "\\u0003", "\\u0004", "\\u0005", "\\u0006", "\\u0007",
      "\\b",     "\\t",     "\\n",     "\\u000b", "\\f",     "\\r",     "\\u000e", "\\u000f",
      "\\u0010", "\\u0011", "\\u0012", "\\u0013", "\\u0014", "\\u0015", "\\u0016", "\\u0017",
      "\\u0018", "\\u0019", "\\u001a", "\\u001b", "\\u001c", "\\u001d", "\\u001e", "\\u001f",
  };
  for (std::size_t b = 0; b < 32; ++b) table[b] = controls[b];
  table['"'] = "\\\"";
  table['\\'] = "\\\\";
  return table;
}

constexpr std::array<std::string_view, 256> ESCAPES = make_escape_table();

// The beacon's members as a key-ordered map writes them.
constexpr std::string_view KEYS[] = {"corvd_status", "firmware", "hostname", "ip", "mac",
                                     "model", "platform", "service", "ts", "uptime_s"};
constexpr bool keys_ascending() {
  for (std::size_t i = 1; i < std::size(KEYS); ++i) {
    if (!(KEYS[i - 1] < KEYS[i])) return false;
  }
  return true;
}
static_assert(keys_ascending(), "the beacon's members must be listed in byte order of their keys");

std::uint64_t seconds_since_epoch(Clock::WallTime t) {
  const auto since = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch());
  // A wall time before the epoch is clamped to 0, not wrapped.
  return since.count() < 0 ? 0 : static_cast<std::uint64_t>(since.count());
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  // Unescaped bytes are copied in runs rather than one at a time.
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::string_view escape = ESCAPES[static_cast<unsigned char>(text[i])];
    if (escape.empty()) continue;
    out.append(text.substr(run, i - run));
    out.append(escape);
    run = i + 1;
  }
  out.append(text.substr(run));
  out.push_back('"');
}

JsonObjectWriter::JsonObjectWriter(std::size_t reserve) {
  out_.reserve(reserve);
  out_.push_back('{');
}

void JsonObjectWriter::begin_member(std::string_view key) {
  if (has_members_) {
    // Strict less-than means a repeated key also fails the writer.
    if (!(last_key_ < key)) failed_ = true;
    out_.push_back(',');
  }
  has_members_ = true;
  last_key_ = key;
  append_json_string(out_, key);
  out_.push_back(':');
}

void JsonObjectWriter::add_string(std::string_view key, std::string_view value) {
  begin_member(key);
  append_json_string(out_, value);
}

void JsonObjectWriter::add_uint(std::string_view key, std::uint64_t value) {
  begin_member(key);
  // 20 digits are enough, since the largest uint64 has 20 digits.
  char digits[20];
  const auto [end, ec] = std::to_chars(std::begin(digits), std::end(digits), value);
  if (ec != std::errc{}) {
    failed_ = true;
    return;
  }
  out_.append(digits, end);
}

void JsonObjectWriter::add_null(std::string_view key) {
  begin_member(key);
  out_.append("null");
}

// finish() can only be called on an rvalue, so the writer must be moved, and its buffer is handed
// over instead of copied.
std::optional<std::string> JsonObjectWriter::finish() && {
  if (failed_) return std::nullopt;
  out_.push_back('}');
  return std::move(out_);
}

std::string render_beacon(const DeviceIdentity& identity, const Clock& clock) {
  const std::uint64_t ts = seconds_since_epoch(clock.wall_now());

  // Room for the keys, the constants and the texts; escapes may still grow it.
  const std::size_t reserve = 200 + identity.corvd_status.size() + identity.hostname.size() +
                              identity.ip.size() + identity.mac.size() + identity.model.size() +
                              identity.platform.size();
  JsonObjectWriter w(reserve);
  w.add_string(KEYS[0], identity.corvd_status);
  w.add_string(KEYS[1], "CORV_OS");
  w.add_string(KEYS[2], identity.hostname);
  w.add_string(KEYS[3], identity.ip);
  w.add_string(KEYS[4], identity.mac);
  w.add_string(KEYS[5], identity.model);
  w.add_string(KEYS[6], identity.platform);
  w.add_string(KEYS[7], "corvos-discovery");
  w.add_uint(KEYS[8], ts);
  // A missing uptime is written as null, so the beacon always carries all ten keys.
  if (identity.uptime_s) {
    w.add_uint(KEYS[9], *identity.uptime_s);
  } else {
    w.add_null(KEYS[9]);
  }
  return std::move(w).finish().value_or("{}");
}

}  // namespace corvos
