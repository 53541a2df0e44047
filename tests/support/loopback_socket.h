// A UDP socket bound to 127.0.0.1 on a port the kernel picks, for tests that
// put real datagrams on loopback.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>

#include "base/udp_socket.h"

namespace corvos::testing {

inline constexpr std::uint32_t LOOPBACK = make_ipv4(127, 0, 0, 1);

inline UdpSocket loopback_socket() {
  auto s = UdpSocket::open();
  EXPECT_TRUE(s);
  EXPECT_TRUE(s.value().bind({LOOPBACK, 0}));
  return std::move(s.value());
}

}  // namespace corvos::testing
