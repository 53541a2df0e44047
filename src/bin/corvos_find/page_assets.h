// The page corvos-find --serve shows: its HTML, script and style, built in
// from src/bin/corvos_find/page/ so that the binary carries them and loads
// nothing from elsewhere.
#pragma once

#include <string_view>

namespace corvos::find {

extern const std::string_view PAGE_HTML;
extern const std::string_view PAGE_SCRIPT;
extern const std::string_view PAGE_STYLE;

}  // namespace corvos::find
