#include "base/text.h"
#include "logging/logger.h"

namespace corvos::log {
namespace {

// "off", "error", "warn", "info", "debug", "trace" in any letter case, or
// one digit 0..5 standing for them in that order.
std::optional<std::uint8_t> parse_level(std::string_view text) {
  if (text.size() == 1 && text[0] >= '0' && text[0] <= '5') {
    return static_cast<std::uint8_t>(text[0] - '0');
  }
  constexpr std::string_view NAMES[] = {"off", "error", "warn", "info", "debug", "trace"};
  const std::string lower = ascii_lower(text);
  for (std::uint8_t i = 0; i < 6; ++i) {
    if (lower == NAMES[i]) return i;
  }
  return std::nullopt;
}

// Targets are module paths such as corvos_discovery or a::b. Spans and field
// values ("[...]", "{...}") are not supported here, and white space or a
// second "=" makes the directive invalid.
bool is_valid_target(std::string_view text) {
  if (text.empty()) return false;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7F) return false;
    if (ch == '=' || ch == '[' || ch == ']' || ch == '{' || ch == '}' || ch == '"') return false;
  }
  return true;
}

// A directive for `directive_target` covers `target` itself and the paths
// below it: "corvos" does not cover "corvos_discovery", "a" covers "a::b".
bool covers(std::string_view directive_target, std::string_view target) {
  if (!target.starts_with(directive_target)) return false;
  const std::string_view rest = target.substr(directive_target.size());
  return rest.empty() || rest.starts_with("::");
}

}  // namespace

std::optional<LogFilter::Directive> LogFilter::parse_directive(std::string_view text) {
  const std::size_t eq = text.find('=');
  if (eq == std::string_view::npos) {
    if (const auto level = parse_level(text)) return Directive{std::nullopt, *level};
    if (is_valid_target(text)) return Directive{std::string(text), 5};
    return std::nullopt;
  }
  const std::string_view target = text.substr(0, eq);
  const auto level = parse_level(text.substr(eq + 1));
  if (!level || !is_valid_target(target)) return std::nullopt;
  return Directive{std::string(target), *level};
}

LogFilter LogFilter::from_env_value(std::optional<std::string_view> raw) {
  LogFilter info;
  info.directives_.push_back(Directive{std::nullopt, static_cast<std::uint8_t>(Level::Info)});
  if (!raw || !is_valid_utf8(*raw)) return info;

  LogFilter filter;
  std::string_view rest = *raw;
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    const std::string_view piece = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    if (piece.empty()) continue;
    auto directive = parse_directive(piece);
    if (!directive) return info;
    filter.directives_.push_back(std::move(*directive));
  }
  return filter;
}

bool LogFilter::enabled(std::string_view target, Level level) const {
  const Directive* best = nullptr;
  std::size_t best_specificity = 0;
  for (const Directive& d : directives_) {
    if (d.target && !covers(*d.target, target)) continue;
    // A bare level is less specific than any target; ">=" lets the later of
    // two equally specific directives decide.
    const std::size_t specificity = d.target ? d.target->size() + 1 : 0;
    if (best == nullptr || specificity >= best_specificity) {
      best = &d;
      best_specificity = specificity;
    }
  }
  return best != nullptr && static_cast<std::uint8_t>(level) <= best->max_level;
}

bool colour_from_no_color(std::optional<std::string_view> raw) {
  return !raw || raw->empty() || !is_valid_utf8(*raw);
}

}  // namespace corvos::log
