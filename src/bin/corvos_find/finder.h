// One run of corvos-find: probe, listen, merge, print.
#pragma once

#include "bin/corvos_find/options.h"

namespace corvos::find {

// The probe: a short text that is no reply or announcement of the IP
// Reporter protocol, so every board takes it for a request (and another
// finder's listener can tell it from a board's line).
inline constexpr std::string_view PROBE_TEXT = "corvos-find";

// Runs the finder with `options`, writing results to standard output and
// warnings to standard error. Returns the exit status: 0 when a machine was
// found, 1 when none was, 2 when the interface asked for does not exist.
int run_finder(const FindOptions& options);

}  // namespace corvos::find
