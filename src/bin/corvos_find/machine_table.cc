#include "bin/corvos_find/machine_table.h"

#include <algorithm>
#include <charconv>
#include <tuple>

#include "base/text.h"

namespace corvos::find {
namespace {

std::optional<std::string> mac_key(const std::optional<std::string>& mac) {
  if (!mac || mac->empty()) return std::nullopt;
  std::string key = ascii_upper(*mac);
  if (key == "00:00:00:00:00:00") return std::nullopt;
  return key;
}

std::optional<std::string> ip_key(const std::optional<std::string>& ip) {
  if (!ip || ip->empty() || *ip == "0.0.0.0") return std::nullopt;
  return *ip;
}

const std::optional<std::string>* field_of(const Machine& m, Field f) {
  switch (f) {
    case Field::ip: return &m.ip;
    case Field::model: return &m.model;
    case Field::hostname: return &m.hostname;
    case Field::corvd_status: return &m.corvd_status;
  }
  return &m.ip;
}

template <class T>
void take(std::optional<T>& into, const std::optional<T>& from) {
  if (from) into = from;
}

using std::chrono::milliseconds;

milliseconds since(Instant later, Instant earlier) {
  return std::chrono::duration_cast<milliseconds>(later - earlier);
}

template <class Map, class Key>
std::optional<typename Map::mapped_type> lookup(const Map& map, const Key& key) {
  const auto it = map.find(key);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

// Folds `older` into `newer`, field by field: a value of the entry heard
// last wins, the other fills what it lacks.
Machine fold(const Machine& a, const Machine& b) {
  const Machine& older = a.last_seen <= b.last_seen ? a : b;
  const Machine& newer = a.last_seen <= b.last_seen ? b : a;
  Machine m = older;
  take(m.ip, newer.ip);
  take(m.mac, newer.mac);
  take(m.model, newer.model);
  take(m.hostname, newer.hostname);
  take(m.platform, newer.platform);
  take(m.corvd_status, newer.corvd_status);
  take(m.uptime_s, newer.uptime_s);
  take(m.api_port, newer.api_port);
  m.first_seen = std::min(a.first_seen, b.first_seen);
  m.last_seen = newer.last_seen;
  m.channels = static_cast<std::uint8_t>(a.channels | b.channels);
  return m;
}

}  // namespace

const char* field_name(Field field) {
  switch (field) {
    case Field::ip: return "ip";
    case Field::model: return "model";
    case Field::hostname: return "hostname";
    case Field::corvd_status: return "corvd_status";
  }
  return "ip";
}

std::optional<std::uint32_t> parse_dotted_quad(std::string_view text) {
  std::uint32_t value = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (text.empty() || text.front() != '.') return std::nullopt;
      text.remove_prefix(1);
    }
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    if (digits == 0 || digits > 3 || (digits > 1 && text[0] == '0')) return std::nullopt;
    unsigned n = 0;
    std::from_chars(text.data(), text.data() + digits, n);
    if (n > 255) return std::nullopt;
    value = (value << 8) | n;
    text.remove_prefix(digits);
  }
  if (!text.empty()) return std::nullopt;
  return value;
}

std::chrono::milliseconds MachineTable::tolerance(milliseconds period) {
  // A periodic burst starts one interval after the previous one ended: its
  // own second of sending, a loop pass of up to 200 ms and a loaded board's
  // delays move it by a few hundred milliseconds.
  return std::max(milliseconds{1200}, period / 10);
}

MachineTable::Id MachineTable::add_entry(Instant now, WallTime wall) {
  const Id id = next_id_++;
  Entry& e = entries_[id];
  e.machine.first_seen = wall;
  e.first_heard = now;
  return id;
}

void MachineTable::drop_entry(Id id) {
  const auto it = entries_.find(id);
  if (it == entries_.end()) return;
  const Machine& m = it->second.machine;
  auto unindex = [&](std::unordered_map<std::string, Id>& map, const std::optional<std::string>& key) {
    if (!key) return;
    const auto at = map.find(*key);
    if (at != map.end() && at->second == id) map.erase(at);
  };
  unindex(by_mac_, mac_key(m.mac));
  unindex(by_ip_only_, ip_key(m.ip));
  unindex(by_ip_, ip_key(m.ip));
  entries_.erase(it);
}

// Keeps the address indexes right for entry `id`, whose address was
// `old_ip` before this merge.
void MachineTable::index_ip(Id id, const std::optional<std::string>& old_ip) {
  const Machine& m = entries_.at(id).machine;
  const auto old_key = ip_key(old_ip);
  const auto key = ip_key(m.ip);
  for (auto* map : {&by_ip_only_, &by_ip_}) {
    if (old_key && old_key != key) {
      const auto at = map->find(*old_key);
      if (at != map->end() && at->second == id) map->erase(at);
    }
  }
  if (!key) return;
  by_ip_[*key] = id;
  if (mac_key(m.mac)) {
    const auto at = by_ip_only_.find(*key);
    if (at != by_ip_only_.end() && at->second == id) by_ip_only_.erase(at);
  } else {
    by_ip_only_[*key] = id;
  }
}

std::vector<FindEvent> MachineTable::merge(const Sighting& s, Instant now, WallTime wall) {
  const auto mac = mac_key(s.mac);
  const auto ip = ip_key(s.ip);
  if (!mac && !ip) return {};

  auto live = [&](std::optional<Id> id) -> std::optional<Id> {
    if (id && entries_.contains(*id)) return id;
    return std::nullopt;
  };
  std::optional<Id> target;
  if (mac) {
    target = live(lookup(by_mac_, *mac));
    const auto ip_only = ip ? live(lookup(by_ip_only_, *ip)) : std::nullopt;
    if (target && ip_only && *target != *ip_only) {
      Entry& t = entries_.at(*target);
      const Entry& o = entries_.at(*ip_only);
      const std::optional<std::string> kept_ip = t.machine.ip;
      t.machine = fold(t.machine, o.machine);
      t.first_heard = std::min(t.first_heard, o.first_heard);
      if (!t.last_report || (o.last_report && *o.last_report > *t.last_report)) t.last_report = o.last_report;
      drop_entry(*ip_only);
      index_ip(*target, kept_ip);
    } else if (!target) {
      target = ip_only;
    }
  } else {
    target = live(lookup(by_ip_only_, *ip));
    if (!target) {
      target = live(lookup(by_ip_, *ip));
      if (target && entries_.at(*target).machine.ip != ip) target.reset();
    }
  }

  std::vector<FindEvent> events;
  const bool is_new = !target;
  if (is_new) target = add_entry(now, wall);
  Entry& e = entries_.at(*target);
  Machine& m = e.machine;
  const Machine before = m;
  // A usable address replaces the known one; "no address" does not.
  if (ip) m.ip = s.ip;
  if (mac) {
    m.mac = s.mac;
    by_mac_[*mac] = *target;
  }
  take(m.model, s.model);
  if (s.hostname && (!s.hostname_is_label || !m.hostname || !e.hostname_from_beacon)) {
    m.hostname = s.hostname;
    e.hostname_from_beacon = !s.hostname_is_label;
  }
  take(m.platform, s.platform);
  take(m.corvd_status, s.corvd_status);
  take(m.uptime_s, s.uptime_s);
  take(m.api_port, s.api_port);
  m.last_seen = std::max(m.last_seen, wall);
  m.channels = static_cast<std::uint8_t>(m.channels | static_cast<std::uint8_t>(s.channel));
  e.last_heard = std::max(e.last_heard, now);
  index_ip(*target, before.ip);

  if (is_new) {
    events.push_back(FindEvent{FindEvent::Kind::appeared, wall, m, Field::ip, {}, {}});
  } else {
    for (Field f : {Field::ip, Field::model, Field::hostname, Field::corvd_status}) {
      const auto& old_value = *field_of(before, f);
      const auto& new_value = *field_of(m, f);
      if (old_value && new_value && *old_value != *new_value)
        events.push_back(FindEvent{FindEvent::Kind::changed, wall, m, f, old_value, new_value});
    }
  }

  if (s.channel == Channel::report) {
    if (!e.last_report || now - *e.last_report >= BURST_GAP) {
      e.burst_lines = 1;
      if (auto earlier = start_burst(e, *target, now, wall, false)) events.push_back(std::move(*earlier));
    } else if (++e.burst_lines > LINES_PER_BURST) {
      // A burst sends its report line five times: a sixth is a second
      // burst right behind the first (a press during a periodic burst).
      e.burst_lines = 1;
      if (auto earlier = start_burst(e, *target, now, wall, true)) events.push_back(std::move(*earlier));
    }
    e.last_report = now;
  }
  if (s.uptime_s) {
    // Datagrams are stamped with when they arrived but read socket by socket,
    // so a beacon read now may be older than the burst waiting to be judged
    // (a finder that read late) or than the uptime known: each counts only
    // for what came before it.
    if (s.channel == Channel::beacon && e.pending && !e.pending->now && now >= e.pending->at &&
        now - e.pending->at < BURST_GAP)
      e.pending->now = s.uptime_s;
    if (!e.uptime || now >= e.uptime->at) {
      e.uptime_before = e.uptime;
      e.uptime = Uptime{*s.uptime_s, now};
    }
  }
  return events;
}

std::optional<FindEvent> MachineTable::start_burst(Entry& e, Id id, Instant now, WallTime wall, bool extra) {
  // A burst still waiting to be judged (a finder that read two bursts at
  // once) is judged now, with what came of it.
  std::optional<FindEvent> earlier = e.pending ? judge(e) : std::nullopt;
  Burst b{now, wall, false, e.uptime, std::nullopt, extra, e.schedule};
  // The datagrams of one send cycle travel on three sockets and may be
  // read in any order: a beacon heard just now belongs to this burst.
  if (e.uptime && now - e.uptime->at < milliseconds{500}) {
    b.now = e.uptime->seconds;
    b.before = e.uptime_before;
  }

  auto fits = [&](Instant from, milliseconds period) {
    const auto gap = since(now, from);
    const auto k = std::max<std::int64_t>(1, (gap + period / 2) / period);
    return std::chrono::abs(gap - period * k) <= tolerance(period);
  };
  if (extra) {
    b.off_schedule = true;
  } else if (!e.schedule.anchor) {
    // The first burst heard. A machine heard for long without one bursts
    // only on demand; otherwise this is taken for its schedule.
    if (now - e.first_heard >= QUIET_MACHINE) b.off_schedule = true;
    else e.schedule.anchor = now;
  } else if (e.schedule.period) {
    if (fits(*e.schedule.anchor, *e.schedule.period)) {
      e.schedule.anchor = now;
    } else if (e.schedule.off_burst && fits(*e.schedule.off_burst, *e.schedule.period)) {
      // The schedule moved (its service restarted): the earlier burst off
      // the old schedule was told, this one follows the new one.
      e.schedule.anchor = now;
    } else {
      b.off_schedule = true;
      e.schedule.off_burst = now;
    }
  } else {
    const milliseconds gap = since(now, *e.schedule.anchor);
    if (gap >= QUIET_MACHINE) {
      b.off_schedule = true;
      e.schedule.off_burst = now;
    } else {
      // Learning: two equal gaps in a row make the period.
      if (e.schedule.candidate && std::chrono::abs(gap - *e.schedule.candidate) <= tolerance(*e.schedule.candidate)) e.schedule.period = e.schedule.candidate;
      e.schedule.candidate = gap;
      e.schedule.anchor = now;
    }
  }
  e.pending = b;
  bursts_.emplace_back(now + SETTLE, id);
  return earlier;
}

std::optional<FindEvent> MachineTable::judge(Entry& e) {
  const Burst b = *e.pending;
  e.pending.reset();
  // The payloads of a burst are made once, so its beacons all carry the
  // uptime it began with, and two bursts at least a second apart never carry
  // the same. Report lines after a gap with the last burst's uptime are the
  // rest of that burst, from a board that was slow to send them (not
  // scheduled for a while): not a burst of their own, and the schedule is
  // as it was.
  if (!b.extra && b.now && b.now == e.last_burst_uptime) {
    e.schedule = b.schedule_before;
    return std::nullopt;
  }
  if (b.now) e.last_burst_uptime = b.now;
  bool started = false;
  if (b.now) {
    // Started since it was last heard: its uptime is less than it would be
    // had it kept running, or (first uptime heard) less than the time it has
    // been known.
    const auto known_for = std::chrono::duration_cast<std::chrono::seconds>(b.at - e.first_heard).count();
    if (b.before) {
      const auto kept = std::chrono::duration_cast<std::chrono::seconds>(b.at - b.before->at).count();
      started = *b.now + 2 < b.before->seconds + static_cast<std::uint64_t>(kept);
    } else {
      started = *b.now + 2 < static_cast<std::uint64_t>(known_for);
    }
  }
  if (started) {
    // A start begins a new schedule with the same period.
    e.schedule.anchor = b.at;
    e.schedule.off_burst.reset();
  }
  if (!started && !b.off_schedule) return std::nullopt;
  FindEvent event{FindEvent::Kind::announced, b.wall, e.machine, Field::ip, {}, {}};
  event.cause = started ? Cause::started : Cause::off_schedule;
  event.cause_certain = b.now.has_value();
  return event;
}

std::vector<FindEvent> MachineTable::settle(Instant now, WallTime) {
  std::vector<FindEvent> events;
  while (!bursts_.empty() && bursts_.front().first <= now) {
    const Id id = bursts_.front().second;
    bursts_.pop_front();
    const auto it = entries_.find(id);
    if (it == entries_.end() || !it->second.pending || it->second.pending->at + SETTLE > now) continue;
    if (auto e = judge(it->second)) events.push_back(std::move(*e));
  }
  return events;
}

std::vector<FindEvent> MachineTable::expire(Instant now, WallTime wall, milliseconds gone_after) {
  std::vector<FindEvent> events;
  std::vector<Id> gone;
  for (const auto& [id, e] : entries_) {
    if (now - e.last_heard < gone_after) continue;
    FindEvent event{FindEvent::Kind::gone, wall, e.machine, Field::ip, {}, {}};
    event.silent = std::chrono::duration_cast<std::chrono::seconds>(now - e.last_heard);
    events.push_back(std::move(event));
    gone.push_back(id);
  }
  for (Id id : gone) drop_entry(id);
  return events;
}

std::optional<Machine> MachineTable::find(const Machine& like) const {
  if (const auto mac = mac_key(like.mac))
    if (const auto id = lookup(by_mac_, *mac); id && entries_.contains(*id)) return entries_.at(*id).machine;
  if (const auto ip = ip_key(like.ip))
    if (const auto id = lookup(by_ip_, *ip); id && entries_.contains(*id)) return entries_.at(*id).machine;
  return std::nullopt;
}

bool MachineTable::incomplete(const Machine& m) {
  return !m.ip || !m.mac || !m.model || !m.hostname || !m.platform || !m.corvd_status || !m.api_port;
}

std::vector<Machine> MachineTable::sorted() const {
  std::vector<Machine> machines;
  machines.reserve(entries_.size());
  for (const auto& [id, e] : entries_) machines.push_back(e.machine);
  auto key = [](const Machine& m) {
    const auto quad = m.ip ? parse_dotted_quad(*m.ip) : std::nullopt;
    return std::make_tuple(!quad.has_value(), quad.value_or(0), m.ip.value_or(""), m.mac.value_or(""),
                           m.first_seen);
  };
  std::sort(machines.begin(), machines.end(), [&](const Machine& a, const Machine& b) { return key(a) < key(b); });
  return machines;
}

}  // namespace corvos::find
