// The finder's one model: every machine heard, merged from the datagrams of
// all channels. The table, JSON Lines and CSV writers only format it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "finder/sighting.h"

namespace corvos::find {

using WallTime = std::chrono::system_clock::time_point;

// One machine. Each field holds the freshest value any channel carried;
// texts are the bytes as sent, escaped only when printed.
struct Machine {
  std::optional<std::string> ip;
  std::optional<std::string> mac;
  std::optional<std::string> model;
  std::optional<std::string> hostname;
  std::optional<std::string> platform;
  std::optional<std::string> corvd_status;
  std::optional<std::uint64_t> uptime_s;
  std::optional<std::uint16_t> api_port;
  WallTime first_seen{};
  WallTime last_seen{};
  std::uint8_t channels = 0;  // Channel bits it was heard on

  bool heard_on(Channel c) const { return (channels & static_cast<std::uint8_t>(c)) != 0; }
};

// The fields whose changes --watch reports.
enum class Field : std::uint8_t { ip, model, hostname, corvd_status };

// Something that happened to one machine while merging or expiring.
struct FindEvent {
  enum class Kind : std::uint8_t { appeared, changed, announced, gone };
  Kind kind = Kind::appeared;
  WallTime time{};
  Machine machine;  // as it stands after the event (as it was, for gone)
  // For changed: which field, and its value before and after.
  Field field = Field::ip;
  std::optional<std::string> old_value;
  std::optional<std::string> new_value;
};

// The dotted quad as a number, for sorting; nothing unless it is exactly
// four decimal numbers of at most 255.
std::optional<std::uint32_t> parse_dotted_quad(std::string_view text);

// Machines are told apart by MAC (compared without regard to case), or by
// IP while no MAC is known; the all-zero MAC and 0.0.0.0, which a board
// sends when it has none, identify nothing.
class MachineTable {
 public:
  // Merges one sighting heard at `now`. Returns what it changed:
  // appeared for a new machine; one changed per watched field whose known
  // value differs; announced for a report-line sighting, except within
  // `ANNOUNCE_WINDOW` of the machine's last announcement (a burst sends its
  // report line five times in 0.8 s; the window is not extended by them, so
  // a press soon after a periodic burst still counts). When a sighting joins a MAC
  // to an IP that an entry without MAC holds, that entry is folded into the
  // machine. A sighting with neither a usable MAC nor a usable IP is
  // dropped and yields nothing.
  std::vector<FindEvent> merge(const Sighting& sighting, WallTime now);

  // Removes the machines not heard since `now - gone_after`; one gone event
  // each.
  std::vector<FindEvent> expire(WallTime now, std::chrono::milliseconds gone_after);

  // The machines sorted by IP numerically (machines without a readable
  // address last, by their text), then by MAC.
  std::vector<Machine> sorted() const;

  // The machine as it stands now that `like` (from an earlier event) was:
  // the one with its MAC, else the one with its address.
  std::optional<Machine> find(const Machine& like) const;

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

  static constexpr std::chrono::milliseconds ANNOUNCE_WINDOW{2000};

 private:
  struct Entry {
    Machine machine;
    std::optional<WallTime> last_announced;
  };
  std::vector<Entry> entries_;
};

// The text of a watched field, for changed events and their old/new values.
const char* field_name(Field field);

}  // namespace corvos::find
