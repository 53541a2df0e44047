#include "identity/sources.h"

#include <dirent.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <system_error>

#include "base/files.h"
#include "base/text.h"
#include "identity/device_identity.h"

namespace corvos {
namespace {

// A directory stream that is closed when it goes out of scope.
struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirStream = std::unique_ptr<DIR, DirCloser>;

// Calls `visit(name)` for each entry of `dir` in listing order, other than
// "." and "..", until it returns true. A listing that cannot be opened has no
// entries; a read error ends it. Returns whether `visit` stopped the walk.
template <class Visit>
bool walk_directory(const std::string& dir, Visit visit) {
  const DirStream stream(::opendir(dir.c_str()));
  if (!stream) return false;
  while (const dirent* entry = ::readdir(stream.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (visit(name)) return true;
  }
  return false;
}

bool all_ascii_digits(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (c < '0' || c > '9') return false;
  return true;
}

// An exponent is read up to this many decimal orders beyond the length of
// the whole number: past that, its sign alone decides between overflow and
// underflow, as no run of digits can make up the difference.
constexpr long EXPONENT_CLAMP = 1'000'000;

// The decimal order of magnitude of a number written as digits with an
// optional fraction and exponent (already checked, not all zeros): positive
// when it is at least 1. Decides between overflow and underflow when the
// number does not fit a double.
long decimal_order(std::string_view mantissa, long exponent) {
  const std::size_t point = mantissa.find('.');
  const std::string_view whole = mantissa.substr(0, point);
  const std::string_view fraction =
      point == std::string_view::npos ? std::string_view{} : mantissa.substr(point + 1);
  const std::size_t lead = whole.find_first_not_of('0');
  if (lead != std::string_view::npos) return static_cast<long>(whole.size() - lead) + exponent;
  const std::size_t first = fraction.find_first_not_of('0');
  return exponent - static_cast<long>(first);
}

// A decimal floating-point number: an optional sign, then inf, infinity or
// nan in any case, or digits with an optional fraction and an optional
// exponent. Hexadecimal floats are not numbers here.
std::optional<double> parse_decimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  constexpr double INF = std::numeric_limits<double>::infinity();
  if (text.size() <= 8) {
    const std::string word = ascii_lower(text);
    if (word == "inf" || word == "infinity") return negative ? -INF : INF;
    if (word == "nan") return std::numeric_limits<double>::quiet_NaN();
  }

  // Check the whole grammar first, so that the library parser below never
  // sees a form it would read differently (a "nan(...)", a bare exponent).
  std::size_t i = 0;
  std::size_t digits = 0;
  bool nonzero = false;
  auto scan_digits = [&] {
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      nonzero = nonzero || text[i] != '0';
      ++i;
      ++digits;
    }
  };
  scan_digits();
  if (i < text.size() && text[i] == '.') {
    ++i;
    scan_digits();
  }
  if (digits == 0) return std::nullopt;
  const std::string_view mantissa = text.substr(0, i);
  long exponent = 0;
  const long exponent_limit = static_cast<long>(text.size()) + EXPONENT_CLAMP;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool exponent_negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
      exponent_negative = text[i] == '-';
      ++i;
    }
    const std::size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      if (exponent < exponent_limit) exponent = exponent * 10 + (text[i] - '0');
      ++i;
    }
    if (i == start) return std::nullopt;
    if (exponent_negative) exponent = -exponent;
  }
  if (i != text.size()) return std::nullopt;

  double value = 0;
  const auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    value = nonzero && decimal_order(mantissa, exponent) > 0 ? INF : 0.0;
  } else if (ec != std::errc{} || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

std::uint64_t truncate_to_u64(double value) {
  if (!(value > 0)) return 0;  // negative, zero and NaN
  constexpr double TWO_TO_64 = 18446744073709551616.0;
  if (value >= TWO_TO_64) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

}  // namespace

std::optional<std::string> trimmed_text(std::string_view bytes) {
  if (!is_valid_utf8(bytes)) return std::nullopt;
  // NULs first, then white space: a NUL followed by a line end survives.
  const std::string_view text = trim_white_space(trim_nul(bytes));
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

std::optional<std::string> read_trimmed_file(const std::string& path) {
  const Result<std::string> bytes = read_file(path);
  if (!bytes) return std::nullopt;
  return trimmed_text(bytes.value());
}

std::optional<std::string> read_trimmed_text(const std::filesystem::path& path) {
  return read_trimmed_file(path.native());
}

std::optional<std::string> config_value_in(std::string_view content, std::string_view key) {
  while (!content.empty()) {
    const std::size_t lf = content.find('\n');
    std::string_view line = content.substr(0, lf);
    content = lf == std::string_view::npos ? std::string_view{} : content.substr(lf + 1);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);

    const std::size_t eq = line.find('=');
    if (trim_white_space(line.substr(0, eq)) != key) continue;
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view value = trim_white_space(line.substr(eq + 1));
    while (!value.empty() && value.front() == '"') value.remove_prefix(1);
    while (!value.empty() && value.back() == '"') value.remove_suffix(1);
    if (!value.empty()) return std::string(value);
  }
  return std::nullopt;
}

std::optional<std::string> read_config_value(std::string_view key, const std::filesystem::path& root) {
  std::string path = root.native();
  while (!path.empty() && path.back() == '/') path.pop_back();
  path += "/etc/corvd.toml";
  const Result<std::string> content = read_file(path);
  if (!content || !is_valid_utf8(content.value())) return std::nullopt;
  return config_value_in(content.value(), key);
}

std::optional<std::uint64_t> parse_uptime(std::string_view text) {
  // The first piece between white space: the seconds since boot.
  std::size_t start = 0;
  std::size_t end = text.size();
  bool in_piece = false;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = decode_utf8(text.substr(i));
    const std::size_t length = c ? c->length : 1;
    const bool blank = c && is_unicode_white_space(c->code_point);
    if (!in_piece && !blank) {
      start = i;
      in_piece = true;
    } else if (in_piece && blank) {
      end = i;
      break;
    }
    i += length;
  }
  if (!in_piece) return std::nullopt;
  const std::optional<double> seconds = parse_decimal(text.substr(start, end - start));
  if (!seconds) return std::nullopt;
  return truncate_to_u64(*seconds);
}

bool corvd_running(const std::string& proc_dir) {
  std::string comm_path;
  return walk_directory(proc_dir, [&](std::string_view name) {
    // Names that are not ASCII digits (non-UTF-8 ones included) are not
    // process directories.
    if (!all_ascii_digits(name)) return false;
    comm_path.assign(proc_dir).append("/").append(name).append("/comm");
    const std::optional<std::string> comm = read_trimmed_file(comm_path);
    return comm && *comm == "corvd";
  });
}

std::optional<std::string> first_listed_mac(const std::string& net_dir) {
  std::optional<std::string> mac;
  std::string address_path;
  walk_directory(net_dir, [&](std::string_view name) {
    if (name == "lo" || !is_valid_utf8(name)) return false;
    address_path.assign(net_dir).append("/").append(name).append("/address");
    std::optional<std::string> text = read_trimmed_file(address_path);
    if (!text || !is_mac_text(*text)) return false;
    mac = ascii_upper(*text);
    return true;
  });
  return mac;
}

}  // namespace corvos
