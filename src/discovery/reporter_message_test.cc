/*
 * Tests parse_reporter_message and is_reporter_message against a grammar table, checks that any
 * text beginning "ipmac:" counts as a reply even when it does not parse, and reads back what
 * reporter_line and ipmac_line write. A case without a kind is a request: it must neither parse
 * nor be classified as a message.
 */
#include "discovery/reporter_message.h"

#include <string>

#include <gtest/gtest.h>

#include "discovery/ip_reporter.h"
#include "identity/device_identity.h"

namespace corvos {
namespace {

using Kind = ReporterMessageKind;

// model, ip and mac are compared only when kind is set.
struct Case {
  std::string text;
  std::optional<Kind> kind;  // nothing: not a message, so a request
  std::string model, ip, mac;
};

TEST(ReporterMessage, Grammar) {
  const Case cases[] = {
      {"ipmac:192.168.1.20,AA:BB:CC:DD:EE:FF", Kind::ipmac, "", "192.168.1.20", "AA:BB:CC:DD:EE:FF"},
      {"ipmac:0.0.0.0,00:00:00:00:00:00", Kind::ipmac, "", "0.0.0.0", "00:00:00:00:00:00"},
      {"Antminer S19j Pro,192.168.1.20,AA:BB:CC:DD:EE:FF", Kind::report, "Antminer S19j Pro", "192.168.1.20",
       "AA:BB:CC:DD:EE:FF"},
      {",10.0.0.1,aa:bb:cc:dd:ee:ff", Kind::report, "", "10.0.0.1", "aa:bb:cc:dd:ee:ff"},
      {"a,b,,c,10.0.0.1,AA:BB:CC:DD:EE:FF", Kind::report, "a,b,,c", "10.0.0.1", "AA:BB:CC:DD:EE:FF"},
      {"unknown,0.0.0.0,00:00:00:00:00:00", Kind::report, "unknown", "0.0.0.0", "00:00:00:00:00:00"},
      {"10.0.0.1,aA:bB:cC:dD:eE:fF", Kind::stock, "", "10.0.0.1", "aA:bB:cC:dD:eE:fF"},
      {"255.255.255.255,00:11:22:33:44:55", Kind::stock, "", "255.255.255.255", "00:11:22:33:44:55"},
      // Close, but not a reply or announcement: still requests.
      {"", {}, "", "", ""},
      {"hello", {}, "", "", ""},
      {"Antminer S19,192.168.1.20", {}, "", "", ""},                       // no MAC
      {"Antminer S19,192.168.1.20,AA:BB:CC:DD:EE:FF\n", {}, "", "", ""},   // text after the MAC
      {"Antminer S19,192.168.1.20,AA:BB:CC:DD:EE:FF,x", {}, "", "", ""},
      {"Antminer S19,192.168.01.20,AA:BB:CC:DD:EE:FF", {}, "", "", ""},    // leading zero
      {"Antminer S19,192.168.1.256,AA:BB:CC:DD:EE:FF", {}, "", "", ""},
      {"Antminer S19,192.168.1,AA:BB:CC:DD:EE:FF", {}, "", "", ""},
      {"Antminer S19 192.168.1.20,AA:BB:CC:DD:EE:FF", {}, "", "", ""},     // no comma before the quad
      {"Antminer S19,192.168.1.20,AA:BB:CC:DD:EE:GF", {}, "", "", ""},
      {"Antminer S19,192.168.1.20,AA-BB-CC-DD-EE-FF", {}, "", "", ""},
      {"Antminer S19,192.168.1.20,AA:BB:CC:DD:EE:FF:00", {}, "", "", ""},
      {"Antminer S19,192.168.1.20,AABBCCDDEEFF", {}, "", "", ""},
      {",AA:BB:CC:DD:EE:FF", {}, "", "", ""},
      {"192.168.1.20;AA:BB:CC:DD:EE:FF", {}, "", "", ""},
      {"IPMAC:192.168.1.20,AA:BB:CC:DD:EE:FF", {}, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_reporter_message(c.text);
    // ASSERT so that a mismatch stops before `parsed` or `c.kind` is dereferenced.
    ASSERT_EQ(parsed.has_value(), c.kind.has_value());
    // The two functions agree on every case here because each "ipmac:" text in this table is well
    // formed.
    EXPECT_EQ(is_reporter_message(c.text), c.kind.has_value());
    if (!parsed) continue;
    EXPECT_EQ(parsed->kind, *c.kind);
    EXPECT_EQ(parsed->model, c.model);
    EXPECT_EQ(parsed->ip, c.ip);
    EXPECT_EQ(parsed->mac, c.mac);
  }
}

// The last text fails to parse only because of the trailing newline, yet it still counts as a
// reply.
TEST(ReporterMessage, AnyIpmacPrefixIsAReplyEvenWhenMalformed) {
  for (const std::string text : {"ipmac:", "ipmac:garbage", "ipmac:1.2.3.4,AA:BB:CC:DD:EE:FF\n"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_reporter_message(text).has_value());
    EXPECT_TRUE(is_reporter_message(text));
  }
}

TEST(ReporterMessage, ReadsBackWhatTheDaemonWrites) {
  DeviceIdentity identity;
  identity.model = "Antminer S19j Pro, rev 2";
  identity.ip = "192.168.1.20";
  identity.mac = "AA:BB:CC:DD:EE:FF";
  for (const std::string ip : {"192.168.1.20", "0.0.0.0"}) {
    identity.ip = ip;
    const std::string report = reporter_line(identity);
    const auto parsed_report = parse_reporter_message(report);
    ASSERT_TRUE(parsed_report);
    EXPECT_EQ(parsed_report->kind, Kind::report);
    EXPECT_EQ(parsed_report->model, identity.model);
    EXPECT_EQ(parsed_report->ip, ip);

    const std::string reply = ipmac_line(identity);
    const auto parsed_reply = parse_reporter_message(reply);
    ASSERT_TRUE(parsed_reply);
    EXPECT_EQ(parsed_reply->kind, Kind::ipmac);
    EXPECT_EQ(parsed_reply->ip, ip);
    EXPECT_EQ(parsed_reply->mac, identity.mac);
  }
}

}  // namespace
}  // namespace corvos
