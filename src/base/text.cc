/*
 * Validates, repairs, trims and classifies UTF-8 text. sequence_length is the only decoder: it
 * checks a lead byte and its continuation bytes against the well-formed ranges and reports how
 * many bytes a failure spans. decode_utf8 wraps it for one character, is_valid_utf8 and
 * to_utf8_lossy walk whole strings with it, and trimming decodes at both ends. The case, NUL and
 * MAC helpers look at single bytes only.
 */
#include "base/text.h"

namespace corvos {
namespace {

constexpr bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Length of the well-formed sequence at the front of `s`, or 0 when there is
// none. On failure, `*bad` receives the length of the maximal subpart to be
// replaced by one U+FFFD (at least 1).
std::size_t sequence_length(std::string_view s, char32_t* cp, std::size_t* bad) {
  // Callers pass a non-empty view; s[0] is read unchecked.
  const auto b0 = static_cast<unsigned char>(s[0]);
  *bad = 1;
  if (b0 < 0x80) {
    *cp = b0;
    return 1;
  }
  std::size_t need;
  // Only the second byte gets the narrowed range: E0 from A0 shuts out overlongs, ED up to 9F
  // shuts out surrogates, F0 from 90 shuts out overlongs, F4 up to 8F stops above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t value;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    value = b0 & 0x1Fu;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    value = b0 & 0x0Fu;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    value = b0 & 0x07u;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t i = 1; i <= need; ++i) {
    // A sequence cut off by the end of the text fails, with `bad` covering the bytes that did
    // match.
    if (i >= s.size()) return 0;
    const auto b = static_cast<unsigned char>(s[i]);
    const unsigned char l = (i == 1) ? lo : 0x80;
    const unsigned char h = (i == 1) ? hi : 0xBF;
    if (b < l || b > h) return 0;
    value = (value << 6) | (b & 0x3Fu);
    *bad = i + 1;
  }
  *cp = value;
  return need + 1;
}

}  // namespace

std::optional<DecodedChar> decode_utf8(std::string_view text) {
  if (text.empty()) return std::nullopt;
  char32_t cp = 0;
  std::size_t bad = 0;
  const std::size_t n = sequence_length(text, &cp, &bad);
  if (n == 0) return std::nullopt;
  return DecodedChar{cp, n};
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) {  // fast path for ASCII
      ++i;
      continue;
    }
    const auto d = decode_utf8(bytes.substr(i));
    if (!d) return false;
    i += d->length;
  }
  return true;
}

std::string to_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    char32_t cp = 0;
    std::size_t bad = 0;
    const std::size_t n = sequence_length(bytes.substr(i), &cp, &bad);
    if (n != 0) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      // For "\xE2\x82" "A" the third byte fails with bad 2, so both bytes become one U+FFFD and
      // 'A' is then copied.
      out.append("\xEF\xBF\xBD");
      // A lone continuation byte or an invalid lead byte is one maximal subpart.
      i += (bad == 0 ? 1 : bad);
    }
  }
  return out;
}

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  // Leading side: decode forwards.
  while (!text.empty()) {
    const auto d = decode_utf8(text);
    if (!d || !is_unicode_white_space(d->code_point)) break;
    text.remove_prefix(d->length);
  }
  // Trailing side: step back over continuation bytes to the last lead byte.
  while (!text.empty()) {
    // If stepping back reaches a lead byte whose sequence does not end exactly at the text's end,
    // or reaches invalid bytes, trimming stops there.
    std::size_t start = text.size() - 1;
    while (start > 0 && is_continuation(static_cast<unsigned char>(text[start]))) --start;
    const auto d = decode_utf8(text.substr(start));
    if (!d || start + d->length != text.size() || !is_unicode_white_space(d->code_point)) break;
    text.remove_suffix(d->length);
  }
  return text;
}

std::string_view trim_nul(std::string_view text) {
  while (!text.empty() && text.front() == '\0') text.remove_prefix(1);
  while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
  return text;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool is_mac_text(std::string_view text) {
  constexpr std::size_t length = 17;  // "AA:BB:CC:DD:EE:FF"
  if (text.size() != length) return false;
  const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  for (std::size_t i = 0; i < length; ++i) {
    // Positions 2, 5, 8, 11 and 14 must be colons; all others hex digits.
    if (i % 3 == 2 ? text[i] != ':' : !hex(text[i])) return false;
  }
  return true;
}

}  // namespace corvos
