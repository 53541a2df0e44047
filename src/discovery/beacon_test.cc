/*
 * Checks render_beacon and JsonObjectWriter by comparing whole documents byte for byte. Each
 * render gets a FakeClock at a fixed wall time, so "ts" is known in advance. with_hostname
 * rebuilds the full expected document around a single written hostname, so each escaping case is
 * compared whole rather than by searching. The cases cover escaping, the number and null forms,
 * reading the clock on each call, and the writer's failure when a key comes out of order or is
 * repeated.
 */
#include "discovery/beacon.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

#include "fake_clock.h"
#include "sample_identity.h"

namespace corvos {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;

using testing::s19j_pro;

// A fake clock whose wall time is `seconds` after the epoch, for use as the beacon's "ts".
FakeClock clock_at(std::int64_t seconds) {
  FakeClock clock;
  clock.set_wall(Clock::WallTime{} + std::chrono::seconds(seconds));
  return clock;
}

// The document of s19j_pro() with `hostname` written as `written`.
std::string with_hostname(std::string_view written) {
  // The keys are in ascending byte order, as JsonObjectWriter requires; only the hostname's
  // written form changes from case to case.
  return std::string(R"({"corvd_status":"alive","firmware":"CORV_OS","hostname":)") +
         std::string(written) +
         R"(,"ip":"192.168.1.20","mac":"AA:BB:CC:DD:EE:FF","model":"Antminer S19j Pro",)"
         R"("platform":"am3-bb","service":"corvos-discovery","ts":1767225600,"uptime_s":3600})";
}

TEST(Beacon, S19jProDocumentByteForByte) {
  const std::string want =
      R"({"corvd_status":"alive","firmware":"CORV_OS","hostname":"corvos","ip":"192.168.1.20",)"
      R"("mac":"AA:BB:CC:DD:EE:FF","model":"Antminer S19j Pro","platform":"am3-bb",)"
      R"("service":"corvos-discovery","ts":1767225600,"uptime_s":3600})";
  // Pins the expected literal itself, so an accidental edit to it fails here instead of matching a
  // changed output.
  ASSERT_EQ(220u, want.size());
  EXPECT_EQ(want, render_beacon(s19j_pro(), clock_at(1767225600)));
}

TEST(Beacon, EscapesOnlyQuoteBackslashAndControlBytes) {
  struct Case {
    std::string hostname;
    std::string_view written;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"a\tb", R"("a\tb")"},
      {std::string("\b\n\f\r", 4), R"("\b\n\f\r")"},
      {std::string("\x00\x01\x0b\x1b\x1f", 5), R"("\u0000\u0001\u000b\u001b\u001f")"},
      {"caf\xC3\xA9/x\x7F", "\"caf\xC3\xA9/x\x7F\""},
      {"\xE2\x80\xA8 \xF0\x9F\x98\x80", "\"\xE2\x80\xA8 \xF0\x9F\x98\x80\""},
      {"\xFF\xC3", "\"\xFF\xC3\""},  // not UTF-8: the bytes still pass unchanged
      {"\"\"\\\\", R"("\"\"\\\\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    DeviceIdentity id = s19j_pro();
    id.hostname = c.hostname;
    EXPECT_EQ(with_hostname(c.written), render_beacon(id, clock_at(1767225600)));
  }
}

TEST(Beacon, EveryTextMemberIsEscapedAndCopiedUnchanged) {
  // firmware and service come out as fixed strings that are never set here, and uptime 0 is
  // written as 0, not null.
  DeviceIdentity id;
  id.corvd_status = "d\"";
  id.hostname = " h ";
  id.ip = "1\n";
  id.mac = "m\\";
  id.model = "";
  id.platform = "p\x01";
  id.uptime_s = 0;
  EXPECT_EQ(
      R"({"corvd_status":"d\"","firmware":"CORV_OS","hostname":" h ","ip":"1\n","mac":"m\\",)"
      R"("model":"","platform":"p\u0001","service":"corvos-discovery","ts":0,"uptime_s":0})",
      render_beacon(id, clock_at(0)));
}

TEST(Beacon, NumbersAndNull) {
  struct Case {
    std::optional<std::uint64_t> uptime;
    Clock::WallTime wall;
    std::string_view tail;
  };
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  const Clock::WallTime epoch{};
  // "ts" drops the sub-second part (1999 ms gives 1), and any time before the epoch gives 0, even
  // a century before it. The largest uint64 is written with all 20 of its digits.
  const Case cases[] = {
      {std::nullopt, epoch + 1767225600s, R"("ts":1767225600,"uptime_s":null})"},
      {max, epoch + 5s, R"("ts":5,"uptime_s":18446744073709551615})"},
      {10, epoch + 1999ms, R"("ts":1,"uptime_s":10})"},           // sub-second part dropped
      {1, epoch - 1s, R"("ts":0,"uptime_s":1})"},                 // before the epoch
      {1, epoch - 500ms, R"("ts":0,"uptime_s":1})"},
      {1, epoch - std::chrono::hours(24 * 365 * 100), R"("ts":0,"uptime_s":1})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tail);
    DeviceIdentity id = s19j_pro();
    id.uptime_s = c.uptime;
    FakeClock clock;
    clock.set_wall(c.wall);
    const std::string doc = render_beacon(id, clock);
    ASSERT_GE(doc.size(), c.tail.size());
    EXPECT_EQ(c.tail, std::string_view(doc).substr(doc.size() - c.tail.size()));
    // The document must still start with its first key, so a correct tail cannot hide a broken
    // start.
    EXPECT_EQ(0u, doc.find(R"({"corvd_status":)"));
  }
}

TEST(Beacon, ReadsTheWallClockAtRenderTime) {
  // Two renders around a 61 s advance must give 100 and then 161, so the clock is read on each
  // call.
  FakeClock clock = clock_at(100);
  const DeviceIdentity id = s19j_pro();
  const std::string first = render_beacon(id, clock);
  clock.advance(61s);
  const std::string second = render_beacon(id, clock);
  EXPECT_NE(std::string::npos, first.find(R"("ts":100,)"));
  EXPECT_NE(std::string::npos, second.find(R"("ts":161,)"));
}

TEST(JsonObjectWriter, WritesMembersCompactly) {
  JsonObjectWriter w;
  w.add_string("a", "x");
  w.add_uint("b", 0);
  w.add_null("c");
  EXPECT_EQ(R"({"a":"x","b":0,"c":null})", std::move(w).finish());
  // A writer with no members finishes as "{}".
  EXPECT_EQ("{}", JsonObjectWriter().finish());
}

TEST(JsonObjectWriter, KeyOutOfOrderOrRepeatedIsAFailure) {
  JsonObjectWriter out_of_order;
  // "service" sorts before "ts", so the second key goes backward and fails. Because the order must
  // be strictly ascending, a repeated key fails as well.
  out_of_order.add_string("ts", "1");
  out_of_order.add_string("service", "x");
  EXPECT_EQ(std::nullopt, std::move(out_of_order).finish());

  JsonObjectWriter repeated;
  repeated.add_null("ip");
  repeated.add_null("ip");
  EXPECT_EQ(std::nullopt, std::move(repeated).finish());
}

}  // namespace
}  // namespace corvos
