// The model and platform catalogue: known aliases and platform codes map to
// Antminer display names; anything else comes back trimmed.
#pragma once

#include <string>
#include <string_view>

namespace corvos {

// Pure; never fails. Trims, lower-cases a copy (ASCII only), then looks the
// copy up: aliases, code rewrites, then the platform registry's display
// names. Unknown text returns trimmed, in its own case.
std::string normalize_model(std::string_view text);

}  // namespace corvos
