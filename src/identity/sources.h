// The readers behind the identity snapshot. Each one reads its source afresh,
// holds no descriptor when it returns, and answers "nothing" for a source that
// is missing, unreadable, not UTF-8, empty or malformed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvos {

// The text of a one-value file's bytes: nothing when they are not UTF-8 or
// nothing is left after removing NULs, then white space, at both ends.
std::optional<std::string> trimmed_text(std::string_view bytes);

// read_file then trimmed_text, for a path already resolved under the root.
std::optional<std::string> read_trimmed_file(const std::string& path);

// The value of `key` in the text of a corvd.toml: the first line whose
// trimmed key part equals `key` decides, unless its value (trimmed, then
// stripped of double quotes at both ends) is empty, in which case the search
// goes on. A matching line without "=" ends the search with nothing.
std::optional<std::string> config_value_in(std::string_view content, std::string_view key);

// Whole seconds since boot from the trimmed text of /proc/uptime: its first
// piece read as a decimal floating-point number, truncated toward zero
// (negative and NaN give 0, beyond 64 bits the largest value). Nothing when the
// first piece is not a number.
std::optional<std::uint64_t> parse_uptime(std::string_view text);

// True when a process directory under `proc_dir` has the comm "corvd",
// exactly. Streams the listing and stops at the first match.
bool corvd_running(const std::string& proc_dir);

// The MAC of the first interface listed in `net_dir`, other than "lo", whose
// address file holds a MAC (see is_mac_text); upper-cased. Listing order,
// no sorting: an interface whose address is anything else (a tunnel's
// 47-character address, a short one) is passed over.
std::optional<std::string> first_listed_mac(const std::string& net_dir);

}  // namespace corvos
