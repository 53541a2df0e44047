// Ports, counts and pauses shared by the burst, the responder and the loop.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace corvos {

inline constexpr std::uint16_t IP_REPORTER_PORT = 14235;
inline constexpr std::uint16_t BEACON_PORT = 14237;
inline constexpr std::uint16_t MDNS_PORT = 5353;
inline constexpr int BURST_CYCLES = 5;
inline constexpr std::chrono::milliseconds CYCLE_PAUSE{200};
inline constexpr int MAX_REQUESTS_PER_PASS = 16;
// The most datagrams one responder pass reads, requests and datagrams that
// are not requests together, so that a flood of announcements or of forged
// datagrams cannot hold the loop. Reading and dismissing one such datagram
// costs a few microseconds, so 1,024 of them hold the loop for a few
// milliseconds, and 1,024 per 200 ms pause drain 5,120 a second. That is
// what the queue holds (below) twice over, so one pass empties it even
// when a loaded machine stretches the pause: with a quarter of it, a
// pause stretched to 300 ms drains less than a flood of 1,000 a second
// brings, and another host's request waits behind the flood.
inline constexpr int MAX_DATAGRAMS_PER_PASS = 1024;
// What the listening socket's receive queue is asked to hold. A small
// datagram takes about 800 bytes of it (the kernel counts its buffers too),
// so the default queue (208 KiB) holds about 256: at 1,000 datagrams a
// second, one 200 ms pause fills most of it, and a pass that comes late
// loses datagrams. The kernel doubles this value and caps it at
// net.core.rmem_max (208 KiB unless raised), giving about 416 KiB: some 500
// small datagrams, the reads of two passes.
inline constexpr int LISTEN_RECEIVE_BUFFER = 256 * 1024;
// The bytes of a datagram that count as an IP Reporter request: a longer
// one reports this many as its request length.
inline constexpr std::size_t RECEIVE_BUFFER_SIZE = 512;
inline constexpr std::uint16_t DEFAULT_API_PORT = 8080;
// corvos-find's query: the whole datagram, exactly. It is answered with the
// beacon and the announcement in place of the two IP Reporter replies.
inline constexpr std::string_view FINDER_QUERY = "corvos-find";

}  // namespace corvos
