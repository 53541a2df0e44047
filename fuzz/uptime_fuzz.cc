// The uptime parser: the first piece between white space, read as a decimal
// floating-point number and truncated toward zero. Checked against the C
// library's strtod on the same piece.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "identity/sources.h"

using namespace corvos;
using namespace corvos::fuzz;

namespace {

std::string_view first_piece(std::string_view text) {
  std::size_t at = 0, start = 0;
  bool in_piece = false;
  for (const Char& c : chars_of(text)) {
    if (!in_piece && !white_space(c.cp)) {
      in_piece = true;
      start = at;
    } else if (in_piece && white_space(c.cp)) {
      return text.substr(start, at - start);
    }
    at += c.length;
  }
  return in_piece ? text.substr(start) : std::string_view{};
}

std::uint64_t truncate(double v) {
  if (!(v > 0)) return 0;
  if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = as_text(data, size);
  // /proc/uptime reaches the parser through the trimmed-text reader.
  if (!valid_utf8(text)) return 0;
  const std::optional<std::uint64_t> got = parse_uptime(text);

  const std::string piece(first_piece(text));
  if (piece.empty()) {
    FUZZ_CHECK(!got, text);
    return 0;
  }
  // strtod also reads hexadecimal floats and "nan(...)", which are not
  // decimal numbers; and it stops at an embedded NUL.
  const bool other_forms = piece.find_first_of("xX(") != std::string::npos ||
                           piece.find('\0') != std::string::npos;
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(piece.c_str(), &end);
  const bool whole = end == piece.c_str() + piece.size();
  if (!whole || other_forms) {
    FUZZ_CHECK(!got, piece);
    return 0;
  }
  FUZZ_CHECK(got.has_value(), piece);
  FUZZ_CHECK(*got == truncate(value), piece);
  return 0;
}
