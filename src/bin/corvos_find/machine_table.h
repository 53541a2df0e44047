// The finder's one model: every machine heard, merged from the datagrams of
// all channels. The table, JSON Lines and CSV writers only format it.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "finder/sighting.h"

namespace corvos::find {

using WallTime = std::chrono::system_clock::time_point;
// Ages, silences and cadences are measured on the steady clock: a step of
// the wall clock (NTP, a user's date) must not make a machine gone or new.
using Instant = std::chrono::steady_clock::time_point;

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

// Why a machine sent a burst off its own schedule.
enum class Cause : std::uint8_t {
  started,       // its beacon's uptime says it started since it was last heard
  off_schedule,  // anything else: a button press, a service restart that kept the uptime
};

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
  // For announced: why, and whether an uptime came with the burst to tell
  // a start from the rest (without one, a start reads as off schedule).
  Cause cause = Cause::off_schedule;
  bool cause_certain = true;
  // For gone: how long it was silent, on the steady clock.
  std::chrono::seconds silent{0};
};

// The dotted quad as a number, for sorting; nothing unless it is exactly
// four decimal numbers of at most 255.
std::optional<std::uint32_t> parse_dotted_quad(std::string_view text);

// Machines are told apart by MAC (compared without regard to case), or by
// IP while no MAC is known; the all-zero MAC and 0.0.0.0, which a board
// sends when it has none, identify nothing. Every lookup is a hash lookup:
// merging one sighting costs the same with ten machines or ten thousand.
class MachineTable {
 public:
  // Merges one sighting heard at `now` (`wall` for display). Returns what
  // it changed: appeared for a new machine; one changed per watched field
  // whose known value differs. When a sighting joins a MAC to an IP that an
  // entry without MAC holds, that entry is folded into the machine. A
  // sighting with neither a usable MAC nor a usable IP is dropped.
  //
  // A report line on port 14235 more than `BURST_GAP` after the machine's
  // last one starts a burst, and so does a sixth line within one (a burst
  // sends five: the sixth is an extra burst right behind a periodic one).
  // The burst is judged by `settle` once its beacon had time to come.
  std::vector<FindEvent> merge(const Sighting& sighting, Instant now, WallTime wall);

  // The bursts that started at least `SETTLE` before `now`, judged: one
  // announced event for each that was off the machine's schedule or a start.
  // A burst is on schedule when its distance from the last periodic burst
  // is a whole number of the machine's period (within `tolerance`); the
  // period is learnt from two equal gaps in a row, and until then bursts
  // are taken for periodic. A burst after `QUIET_MACHINE` without any,
  // from a machine that has no period yet, is off schedule (a board that
  // bursts only on demand).
  std::vector<FindEvent> settle(Instant now, WallTime wall);
  // When the next burst is due to be judged.
  std::optional<Instant> next_settle() const {
    if (bursts_.empty()) return std::nullopt;
    return bursts_.front().first;
  }

  // Removes the machines not heard since `now - gone_after`; one gone event
  // each.
  std::vector<FindEvent> expire(Instant now, WallTime wall, std::chrono::milliseconds gone_after);

  // The machines sorted by IP numerically (machines without a readable
  // address last, by their text), then by MAC.
  std::vector<Machine> sorted() const;

  // The machine as it stands now that `like` (from an earlier event) was:
  // the one with its MAC, else the one with its address.
  std::optional<Machine> find(const Machine& like) const;

  // Whether a machine lacks a column that an answer to the finder's query
  // fills (all of them but the uptime, which a board may not know).
  static bool incomplete(const Machine& m);

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

  static constexpr std::chrono::milliseconds BURST_GAP{1000};
  static constexpr int LINES_PER_BURST = 5;
  static constexpr std::chrono::milliseconds SETTLE{1000};
  static constexpr std::chrono::seconds QUIET_MACHINE{150};
  static std::chrono::milliseconds tolerance(std::chrono::milliseconds period);

 private:
  using Id = std::uint64_t;
  struct Uptime {
    std::uint64_t seconds;
    Instant at;
  };
  // What is known of a machine's cadence.
  struct Schedule {
    std::optional<Instant> anchor;     // the last periodic burst
    std::optional<Instant> off_burst;  // the last burst off schedule
    std::optional<std::chrono::milliseconds> period, candidate;
  };
  struct Burst {
    Instant at;
    WallTime wall;
    bool off_schedule = false;
    std::optional<Uptime> before;      // the last uptime heard before the burst
    std::optional<std::uint64_t> now;  // the burst's own
    bool extra = false;                // a sixth report line began it
    Schedule schedule_before;          // the machine's schedule before the burst began
  };
  struct Entry {
    Machine machine;
    Instant first_heard{};
    Instant last_heard{};
    bool hostname_from_beacon = false;
    std::optional<Uptime> uptime, uptime_before;  // the last two heard
    std::optional<Instant> last_report;            // the last report line
    int burst_lines = 0;                           // report lines of the current burst
    Schedule schedule;
    std::optional<Burst> pending;
    std::optional<std::uint64_t> last_burst_uptime;  // the uptime the last burst judged carried
  };

  Id add_entry(Instant now, WallTime wall);
  void drop_entry(Id id);
  void index_ip(Id id, const std::optional<std::string>& old_ip);
  std::optional<FindEvent> start_burst(Entry& e, Id id, Instant now, WallTime wall, bool extra);
  std::optional<FindEvent> judge(Entry& e);

  std::unordered_map<Id, Entry> entries_;
  std::unordered_map<std::string, Id> by_mac_;      // normalised MAC
  std::unordered_map<std::string, Id> by_ip_only_;  // entries without MAC, by address
  std::unordered_map<std::string, Id> by_ip_;       // the entry heard last at an address
  std::deque<std::pair<Instant, Id>> bursts_;       // pending bursts, in order
  Id next_id_ = 1;
};

// The text of a watched field, for changed events and their old/new values.
const char* field_name(Field field);

}  // namespace corvos::find
