/*
 * Decodes UTF-8 one code point at a time through decode_utf8, and either rewrites what a terminal
 * would act on as visible escapes or measures and cuts text by terminal columns. All three public
 * functions treat a byte that does not start a valid sequence on its own: it is escaped as \xHH,
 * counted as one column or kept as one column. The scan then moves on by that single byte, so the
 * text after it still decodes.
 */
#include "bin/corvos_find/terminal_text.h"

#include <cstdio>

#include "base/text.h"

namespace corvos::find {
namespace {

void append_hex_byte(std::string& out, unsigned char byte) {
  char buf[8];
  // Always four characters plus the terminator (byte 0x9B becomes \x9b), which fits the eight-byte
  // buffer.
  std::snprintf(buf, sizeof buf, "\\x%02x", byte);
  out += buf;
}

bool is_format_control(char32_t c) {
  // Bidirectional embeddings, overrides and isolates reorder what follows
  // them on the screen, so a name could pose as another.
  return c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

bool is_wide(char32_t c) {
  return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0x303E) || (c >= 0x3041 && c <= 0x33FF) ||
         (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xA000 && c <= 0xA4CF) ||
         (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) ||
         (c >= 0xFF00 && c <= 0xFF60) || (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x1F300 && c <= 0x1F64F) ||
         (c >= 0x1F900 && c <= 0x1F9FF) || (c >= 0x20000 && c <= 0x3FFFD);
}

bool is_combining(char32_t c) {
  return (c >= 0x0300 && c <= 0x036F) || (c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x1DC0 && c <= 0x1DFF) ||
         (c >= 0x20D0 && c <= 0x20FF) || (c >= 0xFE20 && c <= 0xFE2F) || c == 0x200B || c == 0x200D;
}

// Combining marks and the zero-width space and joiner take no column, so "e" followed by U+0301
// measures 1.
std::size_t char_width(char32_t c) {
  if (is_combining(c)) return 0;
  return is_wide(c) ? 2 : 1;
}

}  // namespace

std::string escape_text(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const auto decoded = decode_utf8(bytes);
    if (!decoded) {
      append_hex_byte(out, static_cast<unsigned char>(bytes.front()));
      bytes.remove_prefix(1);
      continue;
    }
    const char32_t c = decoded->code_point;
    // The backslash is escaped first, so no printable input can spell one of the escapes this
    // function emits.
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == 0x1B) {
      out += "\\e";
    } else if (c < 0x20 || c == 0x7F) {
      append_hex_byte(out, static_cast<unsigned char>(c));
    } else if ((c >= 0x80 && c <= 0x9F) || is_format_control(c)) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%04X}", static_cast<unsigned>(c));
      out += buf;
    } else {
      out.append(bytes.substr(0, decoded->length));
    }
    bytes.remove_prefix(decoded->length);
  }
  return out;
}

std::size_t display_width(std::string_view text) {
  std::size_t width = 0;
  while (!text.empty()) {
    const auto decoded = decode_utf8(text);
    if (!decoded) {
      ++width;
      text.remove_prefix(1);
      continue;
    }
    width += char_width(decoded->code_point);
    text.remove_prefix(decoded->length);
  }
  return width;
}

std::string_view cut_to_width(std::string_view text, std::size_t width) {
  std::size_t used = 0;
  std::size_t end = 0;
  while (end < text.size()) {
    const auto decoded = decode_utf8(text.substr(end));
    const std::size_t length = decoded ? decoded->length : 1;
    const std::size_t w = decoded ? char_width(decoded->code_point) : 1;
    // Stops before the first character that would pass the width, so a wide character at the edge
    // is dropped whole: "ab" followed by a two-column character, cut to width 3, yields "ab".
    if (used + w > width) break;
    used += w;
    end += length;
  }
  return text.substr(0, end);
}

}  // namespace corvos::find
