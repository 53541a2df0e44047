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

std::vector<FindEvent> MachineTable::merge(const Sighting& s, WallTime now) {
  const auto mac = mac_key(s.mac);
  const auto ip = ip_key(s.ip);
  if (!mac && !ip) return {};

  auto find_if = [&](auto pred) {
    Entry* best = nullptr;
    for (Entry& e : entries_)
      if (pred(e) && (best == nullptr || e.machine.last_seen > best->machine.last_seen)) best = &e;
    return best;
  };
  Entry* target = nullptr;
  if (mac) {
    target = find_if([&](const Entry& e) { return mac_key(e.machine.mac) == mac; });
    Entry* ip_only =
        ip ? find_if([&](const Entry& e) { return !mac_key(e.machine.mac) && e.machine.ip == ip; }) : nullptr;
    if (target != nullptr && ip_only != nullptr) {
      auto t = static_cast<std::size_t>(target - entries_.data());
      const auto o = static_cast<std::size_t>(ip_only - entries_.data());
      entries_[t].machine = fold(entries_[t].machine, entries_[o].machine);
      if (entries_[o].last_announced && entries_[t].last_announced < entries_[o].last_announced)
        entries_[t].last_announced = entries_[o].last_announced;
      entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(o));
      if (o < t) --t;
      target = &entries_[t];
    } else if (target == nullptr) {
      target = ip_only;
    }
  } else {
    target = find_if([&](const Entry& e) { return e.machine.ip == ip; });
  }

  std::vector<FindEvent> events;
  const bool is_new = target == nullptr;
  if (is_new) {
    entries_.push_back(Entry{});
    target = &entries_.back();
    target->machine.first_seen = now;
  }
  Machine& m = target->machine;
  const Machine before = m;
  take(m.ip, s.ip);
  if (mac) m.mac = s.mac;
  take(m.model, s.model);
  take(m.hostname, s.hostname);
  take(m.platform, s.platform);
  take(m.corvd_status, s.corvd_status);
  take(m.uptime_s, s.uptime_s);
  take(m.api_port, s.api_port);
  m.last_seen = now;
  m.channels = static_cast<std::uint8_t>(m.channels | static_cast<std::uint8_t>(s.channel));

  if (is_new) {
    events.push_back(FindEvent{FindEvent::Kind::appeared, now, m, Field::ip, {}, {}});
  } else {
    for (Field f : {Field::ip, Field::model, Field::hostname, Field::corvd_status}) {
      const auto& old_value = *field_of(before, f);
      const auto& new_value = *field_of(m, f);
      if (old_value && new_value && *old_value != *new_value)
        events.push_back(FindEvent{FindEvent::Kind::changed, now, m, f, old_value, new_value});
    }
  }
  if (s.channel == Channel::report && (!target->last_announced || now - *target->last_announced >= ANNOUNCE_WINDOW)) {
    events.push_back(FindEvent{FindEvent::Kind::announced, now, m, Field::ip, {}, {}});
    target->last_announced = now;
  }
  return events;
}

std::vector<FindEvent> MachineTable::expire(WallTime now, std::chrono::milliseconds gone_after) {
  std::vector<FindEvent> events;
  std::erase_if(entries_, [&](const Entry& e) {
    if (now - e.machine.last_seen < gone_after) return false;
    events.push_back(FindEvent{FindEvent::Kind::gone, now, e.machine, Field::ip, {}, {}});
    return true;
  });
  return events;
}

std::optional<Machine> MachineTable::find(const Machine& like) const {
  const auto mac = mac_key(like.mac);
  const auto ip = ip_key(like.ip);
  for (const Entry& e : entries_)
    if (mac && mac_key(e.machine.mac) == mac) return e.machine;
  for (const Entry& e : entries_)
    if (ip && e.machine.ip == ip) return e.machine;
  return std::nullopt;
}

std::vector<Machine> MachineTable::sorted() const {
  std::vector<Machine> machines;
  machines.reserve(entries_.size());
  for (const Entry& e : entries_) machines.push_back(e.machine);
  auto key = [](const Machine& m) {
    const auto quad = m.ip ? parse_dotted_quad(*m.ip) : std::nullopt;
    return std::make_tuple(!quad.has_value(), quad.value_or(0), m.ip.value_or(""), m.mac.value_or(""));
  };
  std::stable_sort(machines.begin(), machines.end(),
                   [&](const Machine& a, const Machine& b) { return key(a) < key(b); });
  return machines;
}

}  // namespace corvos::find
