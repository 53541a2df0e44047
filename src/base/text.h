// Text helpers shared by every subsystem. All texts are UTF-8; trimming
// removes the Unicode White_Space set; case changes touch ASCII letters only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvos {

// True when `bytes` is well-formed UTF-8 (no overlongs, no surrogates, nothing
// above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// `bytes` as UTF-8, with each maximal invalid sequence replaced by U+FFFD
// (the substitution practice of the Unicode standard).
std::string to_utf8_lossy(std::string_view bytes);

// Decodes the character at the front of `text`. Returns its code point and
// byte length, or nothing when the text is empty or does not start with a
// well-formed sequence.
struct DecodedChar {
  char32_t code_point;
  std::size_t length;
};
std::optional<DecodedChar> decode_utf8(std::string_view text);

// True for the Unicode White_Space set: U+0009..U+000D, U+0020, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_unicode_white_space(char32_t c);

// Removes White_Space characters at both ends of valid UTF-8 text.
std::string_view trim_white_space(std::string_view text);
// Removes NUL characters at both ends.
std::string_view trim_nul(std::string_view text);

std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);

// True when `text` is a MAC address as written in this protocol: six pairs
// of hex digits (either case) separated by colons, nothing else.
bool is_mac_text(std::string_view text);

}  // namespace corvos
