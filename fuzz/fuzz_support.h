// Helpers shared by the fuzz targets. The checks here are written apart from
// the code under test (their own UTF-8 decoder and white-space set), so that a
// fault in src/base/text.cc cannot hide itself by agreeing with itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvos::fuzz {

// Stops the run with a message; libFuzzer saves the input that got here.
[[noreturn]] inline void fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "fuzz check failed: %s", what);
  if (!detail.empty()) {
    std::fputs(" [", stderr);
    for (const char ch : detail) {
      const auto c = static_cast<unsigned char>(ch);
      if (c >= 0x20 && c < 0x7F && c != '\\') {
        std::fputc(c, stderr);
      } else {
        std::fprintf(stderr, "\\x%02x", c);
      }
    }
    std::fputc(']', stderr);
  }
  std::fputc('\n', stderr);
  std::abort();
}

#define FUZZ_CHECK(cond, detail)                                           \
  do {                                                                     \
    if (!(cond)) ::corvos::fuzz::fail(#cond " at " __FILE__, (detail));   \
  } while (false)

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The input split at every byte 0xFF, which no UTF-8 text contains: the
// pieces are the text fields of one case. Missing pieces read as empty.
inline std::vector<std::string_view> split_fields(std::string_view in, std::size_t count) {
  std::vector<std::string_view> fields;
  while (fields.size() + 1 < count) {
    const std::size_t at = in.find('\xFF');
    if (at == std::string_view::npos) break;
    fields.push_back(in.substr(0, at));
    in.remove_prefix(at + 1);
  }
  fields.push_back(in);
  fields.resize(count);
  return fields;
}

struct Char {
  char32_t cp;
  std::size_t length;
};

// One well-formed UTF-8 character at the front of `s`, straight from the
// table of well-formed byte sequences (Unicode 15, table 3-7).
inline std::optional<Char> decode_one(std::string_view s) {
  if (s.empty()) return std::nullopt;
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = b(0);
  if (b0 <= 0x7F) return Char{b0, 1};
  struct Row {
    unsigned char lead_lo, lead_hi, second_lo, second_hi;
    std::size_t length;
  };
  static constexpr Row rows[] = {
      {0xC2, 0xDF, 0x80, 0xBF, 2}, {0xE0, 0xE0, 0xA0, 0xBF, 3}, {0xE1, 0xEC, 0x80, 0xBF, 3},
      {0xED, 0xED, 0x80, 0x9F, 3}, {0xEE, 0xEF, 0x80, 0xBF, 3}, {0xF0, 0xF0, 0x90, 0xBF, 4},
      {0xF1, 0xF3, 0x80, 0xBF, 4}, {0xF4, 0xF4, 0x80, 0x8F, 4},
  };
  for (const Row& row : rows) {
    if (b0 < row.lead_lo || b0 > row.lead_hi) continue;
    if (s.size() < row.length) return std::nullopt;
    if (b(1) < row.second_lo || b(1) > row.second_hi) return std::nullopt;
    for (std::size_t i = 2; i < row.length; ++i)
      if (b(i) < 0x80 || b(i) > 0xBF) return std::nullopt;
    char32_t cp = b0 & (row.length == 2 ? 0x1F : row.length == 3 ? 0x0F : 0x07);
    for (std::size_t i = 1; i < row.length; ++i) cp = (cp << 6) | (b(i) & 0x3F);
    return Char{cp, row.length};
  }
  return std::nullopt;
}

inline bool valid_utf8(std::string_view s) {
  while (!s.empty()) {
    const auto c = decode_one(s);
    if (!c) return false;
    s.remove_prefix(c->length);
  }
  return true;
}

// The characters of valid UTF-8 text.
inline std::vector<Char> chars_of(std::string_view s) {
  std::vector<Char> out;
  while (!s.empty()) {
    const auto c = decode_one(s);
    if (!c) break;
    out.push_back(*c);
    s.remove_prefix(c->length);
  }
  return out;
}

inline bool white_space(char32_t c) {
  static constexpr char32_t set[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,
                                     0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004,
                                     0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028,
                                     0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t w : set)
    if (w == c) return true;
  return false;
}

// White space removed at both ends of valid UTF-8 text, character by character.
inline std::string_view trim_ws(std::string_view s) {
  const std::vector<Char> chars = chars_of(s);
  std::size_t front = 0, back = chars.size();
  std::size_t cut_front = 0, cut_back = 0;
  while (front < back && white_space(chars[front].cp)) cut_front += chars[front++].length;
  while (back > front && white_space(chars[back - 1].cp)) cut_back += chars[--back].length;
  return s.substr(cut_front, s.size() - cut_front - cut_back);
}

inline bool label_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// A label as the announcement may carry it: 1 to 63 letters, digits, "_" and
// "-", neither first nor last a "-".
inline bool good_label(std::string_view l) {
  if (l.empty() || l.size() > 63 || l.front() == '-' || l.back() == '-') return false;
  for (char c : l)
    if (!label_char(c)) return false;
  return true;
}

}  // namespace corvos::fuzz
