/*
 * Maps free model or platform text to a display name through fixed tables looked up in a set
 * order. normalize_model trims the text and lower-cases a copy, tries that key against the alias
 * table, then rewrites a few codes to another code, and only when the key (rewritten or not) is a
 * registry code does it look up a display name. Text that matches nothing, including registry
 * codes without a display name, comes back trimmed in its own case. Every lookup is a linear scan
 * over constexpr arrays of string_view pairs and matches whole keys only.
 */
#include "identity/catalogue.h"

#include <string_view>
#include <utility>

#include "base/text.h"

namespace corvos {
namespace {

using Row = std::pair<std::string_view, std::string_view>;

// Short model names that the firmware's files may hold. All keys are lower
// case; none of them is also a platform code.
constexpr Row ALIASES[] = {
    {"s9", "Antminer S9"},
    {"s19j", "Antminer S19j"},
    {"s19jpro", "Antminer S19j Pro"},
    {"s19j-pro", "Antminer S19j Pro"},
    {"s19jpro-bb", "Antminer S19j Pro"},
    {"s19j-pro-bb", "Antminer S19j Pro"},
    {"s19kpro", "Antminer S19K Pro"},
    {"s19k-pro", "Antminer S19K Pro"},
    {"am3-aml-s19k", "Antminer S19K Pro"},
    {"s19xp", "Antminer S19 XP"},
    {"s19-xp", "Antminer S19 XP"},
    {"am3-aml-s19xp", "Antminer S19 XP"},
    {"s21", "Antminer S21"},
    {"am3-aml-s21", "Antminer S21"},
};

// Codes that stand for another platform code.
constexpr Row CODE_REWRITES[] = {
    {"am2-s19jpro-zynq", "am2-s19j"},
    {"am2-s19jpro", "am2-s19j"},
};

// Every platform code the firmware knows.
constexpr std::string_view PLATFORM_REGISTRY[] = {
    "am1-s9",          "am1-s9i",         "am1-s9j",          "am1-s9se",       "am1-s9k",
    "am1-s9-hydro",    "am1-s11",         "am1-s15",          "am1-t15",        "am1-t9plus",
    "am2-s19j",        "am2-s19j-classic", "am2-s19pro",      "am2-s19",        "am2-s19i",
    "am2-s19a",        "am2-s19plus",     "am2-s17p",         "am2-s17plus",    "am2-t17",
    "am2-t17plus",     "am2-s17e",        "am2-t17e",         "am2-t19",        "am3-bb",
    "am3-bb-s19jpro",  "am3-s21",         "am3-s21pro",       "am3-s21xp",      "amlogic-s21plus",
    "am3-t21",         "am3-s19k",        "am3-s19kpro",      "am3-s19xp",      "am3-s19jxp",
    "am3-s19jproa",    "am3-s19jproplus", "am3-s19jpro-aml",  "cv1835-s19jpro", "bcb100-s19jpro",
};

// The Antminer display names of the registry codes that have one, written
// exactly as the hardware maker writes them.
constexpr Row DISPLAY_NAMES[] = {
    {"am1-s9", "Antminer S9"},
    {"am1-s9i", "Antminer S9i"},
    {"am1-s9j", "Antminer S9j"},
    {"am1-s9se", "Antminer S9 SE"},
    {"am1-s11", "Antminer S11"},
    {"am1-s15", "Antminer S15"},
    {"am1-t15", "Antminer T15"},
    {"am1-t9plus", "Antminer T9+"},
    {"am2-s19j", "Antminer S19j Pro"},
    {"am2-s19", "Antminer S19"},
    {"am2-s19pro", "Antminer S19 Pro"},
    {"am2-s17p", "Antminer S17 / S17 Pro"},
    {"am2-s17plus", "Antminer S17+"},
    {"am2-t17", "Antminer T17"},
    {"am2-t17plus", "Antminer T17+"},
    {"am2-s17e", "Antminer S17e"},
    {"am2-t17e", "Antminer T17e"},
    {"am2-t19", "Antminer T19"},
    {"am3-bb-s19jpro", "Antminer S19j Pro"},
    {"am3-s21", "Antminer S21"},
    {"am3-s21pro", "Antminer S21 Pro"},
    {"am3-s21xp", "Antminer S21 XP"},
    {"am3-t21", "Antminer T21"},
    {"am3-s19k", "Antminer S19K Pro"},
    {"am3-s19xp", "Antminer S19 XP"},
    {"am3-s19jxp", "Antminer S19j XP"},
    {"am3-s19jproplus", "Antminer S19j Pro+"},
    {"am3-s19jproa", "Antminer S19j Pro A"},
    {"am3-s19jpro-aml", "Antminer S19j Pro"},
    {"cv1835-s19jpro", "Antminer S19j Pro"},
    {"bcb100-s19jpro", "Antminer S19j Pro"},
};

// Returns the first row whose key equals `key` exactly, or nullptr. If a key appeared twice the
// earlier row would win. It takes any range of Row, so the alias, rewrite and display-name tables
// share it.
const Row* find_row(const auto& table, std::string_view key) {
  for (const Row& row : table)
    if (row.first == key) return &row;
  return nullptr;
}

// Exact membership test with no case folding; normalize_model passes an already lowered key.
bool in_registry(std::string_view code) {
  for (std::string_view known : PLATFORM_REGISTRY)
    if (known == code) return true;
  return false;
}

}  // namespace

std::string normalize_model(std::string_view text) {
  const std::string_view trimmed = trim_white_space(text);
  // `key` is the lowered copy used only for lookups, while `trimmed` keeps the caller's case for
  // the fallback. Example: " AM3-bb\n" gives key "am3-bb", which is in the registry but has no
  // display name, so the result is "AM3-bb".
  std::string key = ascii_lower(trimmed);

  // Aliases are looked up with the key as written, before any rewrite.
  if (const Row* alias = find_row(ALIASES, key)) return std::string(alias->second);
  // The rewrite comes after the alias check, so a rewritten code can only reach the registry path.
  // Example: "am2-s19jpro" becomes "am2-s19j", which is registered and named "Antminer S19j Pro".
  if (const Row* rewrite = find_row(CODE_REWRITES, key)) key = rewrite->second;
  // The registry check gates the display-name lookup: a code reaches DISPLAY_NAMES only if
  // PLATFORM_REGISTRY lists it.
  if (in_registry(key))
    if (const Row* name = find_row(DISPLAY_NAMES, key)) return std::string(name->second);
  // Returns the trimmed original, not the lowered key, so capitals survive. Blank input trims to
  // "" and comes back empty.
  return std::string(trimmed);
}

}  // namespace corvos
