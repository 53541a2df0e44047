// The corvd.toml reader's pure step: one key looked up in the file's text.
// Input: the key, byte 0xFF, the file's text. Checked against a reference
// that splits the lines first and trims with the fuzz helpers' own decoder.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "identity/sources.h"

using namespace corvos;
using namespace corvos::fuzz;

namespace {

std::optional<std::string_view> reference(std::string_view content, std::string_view key) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < content.size()) {
    const std::size_t lf = content.find('\n', start);
    if (lf == std::string_view::npos) {
      lines.push_back(content.substr(start));
      break;
    }
    std::string_view line = content.substr(start, lf - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = lf + 1;
  }
  for (std::string_view line : lines) {
    const std::size_t eq = line.find('=');
    const std::string_view key_part = eq == std::string_view::npos ? line : line.substr(0, eq);
    if (trim_ws(key_part) != key) continue;
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view value = trim_ws(line.substr(eq + 1));
    const std::size_t first = value.find_first_not_of('"');
    if (first == std::string_view::npos) continue;
    value = value.substr(first, value.find_last_not_of('"') - first + 1);
    return value;
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string_view> fields = split_fields(as_text(data, size), 2);
  const std::string_view key = fields[0];
  const std::string_view content = fields[1];
  // The reader only ever sees text that passed the UTF-8 check.
  if (!valid_utf8(key) || !valid_utf8(content)) return 0;

  const std::optional<std::string> got = config_value_in(content, key);
  const std::optional<std::string_view> want = reference(content, key);
  FUZZ_CHECK(got.has_value() == want.has_value(), content);
  if (!got) return 0;
  FUZZ_CHECK(*got == *want, *got);
  FUZZ_CHECK(!got->empty() && got->front() != '"' && got->back() != '"', *got);
  FUZZ_CHECK(got->find('\n') == std::string::npos, *got);
  return 0;
}
