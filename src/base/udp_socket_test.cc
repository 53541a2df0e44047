#include "base/udp_socket.h"

#include <net/if.h>

#include <array>
#include <chrono>
#include <cerrno>
#include <string_view>

#include <gtest/gtest.h>

#include "loopback_socket.h"

namespace corvos {
namespace {

using corvos::testing::LOOPBACK;
using corvos::testing::loopback_socket;

std::string_view text_of(std::span<const std::uint8_t> bytes, std::size_t length) {
  return {reinterpret_cast<const char*>(bytes.data()), length};
}

TEST(UdpSocket, ReceiveSaysWhatWasCutAndWhichInterface) {
  UdpSocket receiver = loopback_socket();
  ASSERT_TRUE(receiver.set_packet_info(true));
  const Ipv4Endpoint at = receiver.local_endpoint().value();
  UdpSocket sender = loopback_socket();
  const unsigned lo = ::if_nametoindex("lo");
  ASSERT_NE(lo, 0u);

  // `length` stays the count of bytes in the buffer; a datagram that just
  // fits is not cut.
  struct Case {
    std::string_view sent;
    std::string_view read;
    bool truncated;
  };
  const Case cases[] = {{"0123456789", "0123", true}, {"abcd", "abcd", false}, {"", "", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent);
    ASSERT_TRUE(sender.send_to(text_bytes(c.sent), at));
    std::array<std::uint8_t, 4> buffer{};
    auto d = receiver.receive_from(buffer);
    ASSERT_TRUE(d) << d.error().text;
    EXPECT_EQ(text_of(buffer, d.value().length), c.read);
    EXPECT_EQ(d.value().truncated, c.truncated);
    EXPECT_EQ(d.value().destination, LOOPBACK);
    EXPECT_EQ(d.value().interface_index, lo);
  }
}

TEST(UdpSocket, ReceiveSaysWhenTheDatagramArrived) {
  UdpSocket receiver = loopback_socket();
  const Ipv4Endpoint at = receiver.local_endpoint().value();
  UdpSocket sender = loopback_socket();
  std::array<std::uint8_t, 16> buffer{};

  ASSERT_TRUE(sender.send_to(text_bytes("untimed"), at));
  auto d = receiver.receive_from(buffer);
  ASSERT_TRUE(d) << d.error().text;
  EXPECT_FALSE(d.value().received_at);

  // Together with the packet information: both come through.
  ASSERT_TRUE(receiver.set_receive_time(true));
  ASSERT_TRUE(receiver.set_packet_info(true));
  const auto before = std::chrono::system_clock::now();
  ASSERT_TRUE(sender.send_to(text_bytes("timed"), at));
  const auto after = std::chrono::system_clock::now();
  d = receiver.receive_from(buffer);
  ASSERT_TRUE(d) << d.error().text;
  ASSERT_TRUE(d.value().received_at);
  EXPECT_LE(before, *d.value().received_at);
  EXPECT_GE(after, *d.value().received_at);
  EXPECT_EQ(d.value().destination, LOOPBACK);
}

TEST(UdpSocket, SendCarriesTheSourceAndTheInterface) {
  UdpSocket receiver = loopback_socket();
  const Ipv4Endpoint at = receiver.local_endpoint().value();
  auto sender = UdpSocket::open();
  ASSERT_TRUE(sender);
  const unsigned lo = ::if_nametoindex("lo");
  std::array<std::uint8_t, 16> buffer{};

  // 127.0.0.2 is one of the machine's addresses, though no socket is bound
  // to it: only the control message can make it the source.
  SendVia via;
  via.source = make_ipv4(127, 0, 0, 2);
  via.interface_index = lo;
  ASSERT_TRUE(sender.value().send_to(text_bytes("x"), at, via));
  auto d = receiver.receive_from(buffer);
  ASSERT_TRUE(d) << d.error().text;
  EXPECT_EQ(d.value().peer.address, make_ipv4(127, 0, 0, 2));

  // An interface that does not exist is refused, so the index did reach
  // the kernel.
  SendVia nowhere;
  nowhere.interface_index = 0x7FFFFFF0u;
  auto sent = sender.value().send_to(text_bytes("x"), at, nowhere);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().code, ENODEV);
}

}  // namespace
}  // namespace corvos
