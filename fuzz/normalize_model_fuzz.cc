// The model catalogue: any text comes back either as one of the display
// names or as itself, trimmed. A hit does not depend on ASCII case or on
// surrounding white space, and a second lookup changes nothing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "identity/catalogue.h"

using namespace corvos;
using namespace corvos::fuzz;

namespace {

constexpr std::string_view DISPLAY_NAMES[] = {
    "Antminer S9",         "Antminer S9i",        "Antminer S9j",
    "Antminer S9 SE",      "Antminer S11",        "Antminer S15",
    "Antminer T15",        "Antminer T9+",        "Antminer S19j",
    "Antminer S19j Pro",   "Antminer S19",        "Antminer S19 Pro",
    "Antminer S17 / S17 Pro", "Antminer S17+",    "Antminer T17",
    "Antminer T17+",       "Antminer S17e",       "Antminer T17e",
    "Antminer T19",        "Antminer S21",        "Antminer S21 Pro",
    "Antminer S21 XP",     "Antminer T21",        "Antminer S19K Pro",
    "Antminer S19 XP",     "Antminer S19j XP",    "Antminer S19j Pro+",
    "Antminer S19j Pro A",
};

bool is_display_name(std::string_view s) {
  for (std::string_view name : DISPLAY_NAMES)
    if (name == s) return true;
  return false;
}

std::string flip_ascii_case(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = as_text(data, size);
  // Every caller hands it text that passed the UTF-8 check.
  if (!valid_utf8(in)) return 0;
  const std::string out = normalize_model(in);
  const std::string_view trimmed = trim_ws(in);

  FUZZ_CHECK(out == trimmed || is_display_name(out), out);
  FUZZ_CHECK(normalize_model(out) == out, out);
  FUZZ_CHECK(normalize_model(std::string(" \t\xE3\x80\x80").append(in).append("\r\n")) == out, in);
  if (out != trimmed) {
    FUZZ_CHECK(normalize_model(flip_ascii_case(in)) == out, in);
  }
  return 0;
}
