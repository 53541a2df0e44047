// Text from the network, made safe to print. Host names and models come from
// any datagram on the segment: printed raw, an ESC sequence could move the
// cursor, recolour the screen or retitle the operator's terminal.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvos::find {

// `bytes` with everything a terminal could act on shown as text, in the
// manner of `ls -b`: C0 controls and DEL as \xHH (\t, \n, \r, \e by their
// short names), C1 controls and the invisible format characters (below) as
// \u{HHHH},
// each byte of an invalid UTF-8 sequence as \xHH, and the backslash itself
// as \\ so that the escapes cannot be forged. Printable UTF-8 stays as it is.
std::string escape_text(std::string_view bytes);

// The format characters that a terminal does not draw but that reorder or
// join what is around them: the bidirectional controls (ALM U+061C, LRM,
// RLM, the embeddings, overrides and isolates), the zero-width space and
// joiners, the byte order mark, the tags. escape_text and JSON escape them.
bool is_invisible_format(char32_t c);

// Columns that valid UTF-8 text takes on a terminal, as wcwidth counts
// them: East Asian Wide and Fullwidth characters, the emoji shown as
// pictures among them (U+1F680), count 2; combining marks and format
// characters 0; everything else 1. A byte that is not valid UTF-8 counts 1.
// Meant for text that escape_text has made safe. (An emoji sequence joined
// by ZWJ, or a character followed by U+FE0F, is drawn differently by
// different terminals; escape_text escapes the joiner.)
std::size_t display_width(std::string_view text);

// The longest front part of `text` that fits in `width` columns, never
// splitting a character.
std::string_view cut_to_width(std::string_view text, std::size_t width);

}  // namespace corvos::find
