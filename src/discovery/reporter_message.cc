#include "discovery/reporter_message.h"

#include <cstddef>

#include "base/text.h"
#include "discovery/mdns_announcement.h"

namespace corvos {
namespace {

constexpr std::string_view IPMAC_PREFIX = "ipmac:";
constexpr std::size_t MAC_LENGTH = 17;  // "AA:BB:CC:DD:EE:FF"

// Splits "<ip>,<mac>" when both halves are well formed.
std::optional<ReporterMessage> parse_address_pair(std::string_view text, ReporterMessageKind kind) {
  if (text.size() < MAC_LENGTH + 1 || text[text.size() - MAC_LENGTH - 1] != ',') return std::nullopt;
  const std::string_view mac = text.substr(text.size() - MAC_LENGTH);
  const std::string_view ip = text.substr(0, text.size() - MAC_LENGTH - 1);
  if (!is_mac_text(mac) || !parse_dotted_quad(ip)) return std::nullopt;
  return ReporterMessage{kind, {}, ip, mac};
}

}  // namespace

std::optional<ReporterMessage> parse_reporter_message(std::string_view text) {
  if (text.starts_with(IPMAC_PREFIX)) {
    return parse_address_pair(text.substr(IPMAC_PREFIX.size()), ReporterMessageKind::ipmac);
  }
  if (auto stock = parse_address_pair(text, ReporterMessageKind::stock)) return stock;

  // A report line: the model is everything before the comma that precedes
  // the address, so a model may hold commas of its own. The address holds
  // none, which fixes where it starts.
  if (text.size() < MAC_LENGTH + 1) return std::nullopt;
  const std::string_view head = text.substr(0, text.size() - MAC_LENGTH - 1);
  const std::size_t model_end = head.rfind(',');
  if (model_end == std::string_view::npos) return std::nullopt;
  auto report = parse_address_pair(text.substr(model_end + 1), ReporterMessageKind::report);
  if (!report) return std::nullopt;
  report->model = text.substr(0, model_end);
  return report;
}

bool is_reporter_message(std::string_view text) {
  return text.starts_with(IPMAC_PREFIX) || parse_reporter_message(text).has_value();
}

}  // namespace corvos
