// Ports, counts and pauses shared by the burst, the responder and the loop.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace corvos {

inline constexpr std::uint16_t IP_REPORTER_PORT = 14235;
inline constexpr std::uint16_t BEACON_PORT = 14237;
inline constexpr std::uint16_t MDNS_PORT = 5353;
inline constexpr int BURST_CYCLES = 5;
inline constexpr std::chrono::milliseconds CYCLE_PAUSE{200};
inline constexpr int MAX_REQUESTS_PER_PASS = 16;
inline constexpr std::size_t RECEIVE_BUFFER_SIZE = 512;
inline constexpr std::uint16_t DEFAULT_API_PORT = 8080;

}  // namespace corvos
