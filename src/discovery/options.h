// The run options record, built once from the command line and lent
// read-only to the burst, the responder and the loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "discovery/wire.h"

namespace corvos {

// Whole seconds over the full unsigned 64-bit range.
using Seconds = std::chrono::duration<std::uint64_t>;

struct Options {
  bool once = false;
  Seconds interval{60};  // 0: no periodic bursts
  std::optional<std::uint32_t> button_gpio;
  std::optional<std::string> model;  // override handed to gather_identity
  std::uint16_t api_port = DEFAULT_API_PORT;  // always 1..65535
};

}  // namespace corvos
