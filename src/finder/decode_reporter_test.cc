/*
 * Checks decode_reporter_datagram with tables of cases. Each datagram is built from text by
 * decode_text, and describe reduces the result to one comparable line: "skip", "malformed", or the
 * sighting's fields. The first test renders sample identities in both the reply and the report
 * form, and expects the reply to carry ip and mac and the report to add the model. The second test
 * covers bare comma lines, requests, broken "ipmac:" replies, report lines whose model begins with
 * "ipmac:", and the size limit.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "decode_test_support.h"
#include "discovery/ip_reporter.h"
#include "finder/sighting.h"
#include "identity/device_identity.h"
#include "sample_identity.h"

namespace corvos::find {
namespace {

using testing::bytes_of;
using testing::describe;

// Defaults to the report channel, which describe never shows, so the second table need not name a
// channel.
Decoded decode_text(std::string_view text, Channel channel = Channel::report) {
  return decode_reporter_datagram(bytes_of(text), channel);
}

TEST(DecodeReporter, ReadsTheDaemonsRepliesAndReportLines) {
  struct Case {
    const char* name;
    DeviceIdentity identity;
    std::string want_ipmac, want_report;
  };
  DeviceIdentity no_address = corvos::testing::s19j_pro();
  no_address.ip = "0.0.0.0";
  no_address.mac = "00:00:00:00:00:00";
  no_address.model = "unknown";
  DeviceIdentity commas = corvos::testing::s19j_pro();
  commas.model = "S19, rev 2,";
  DeviceIdentity hostile = corvos::testing::s19j_pro();
  // Holds control bytes, a newline and a non-UTF-8 byte. describe prints each byte outside
  // printable ASCII as \xNN, so 0x1b, 0x07, '\n' and 0xff appear as \x1b, \x07, \x0a and \xff in
  // the expected line.
  hostile.model = "\x1b]0;owned\x07\n\xff";
  DeviceIdentity long_model = corvos::testing::s19j_pro();
  long_model.model = std::string(300, 'M');
  DeviceIdentity empty_model = corvos::testing::s19j_pro();
  empty_model.model = "";

  const Case cases[] = {
      {"worked example", corvos::testing::s19j_pro(), "ip=192.168.1.20 mac=AA:BB:CC:DD:EE:FF",
       "ip=192.168.1.20 mac=AA:BB:CC:DD:EE:FF model=Antminer S19j Pro"},
      {"no address", no_address, "ip=0.0.0.0 mac=00:00:00:00:00:00",
       "ip=0.0.0.0 mac=00:00:00:00:00:00 model=unknown"},
      {"commas in the model", commas, "ip=192.168.1.20 mac=AA:BB:CC:DD:EE:FF",
       "ip=192.168.1.20 mac=AA:BB:CC:DD:EE:FF model=S19, rev 2,"},
      {"escape sequences in the model", hostile, "ip=192.168.1.20 mac=AA:BB:CC:DD:EE:FF",
       "ip=192.168.1.20 mac=AA:BB:CC:DD:EE:FF model=\\x1b]0;owned\\x07\\x0a\\xff"},
      {"300-byte model", long_model, "ip=192.168.1.20 mac=AA:BB:CC:DD:EE:FF",
       "ip=192.168.1.20 mac=AA:BB:CC:DD:EE:FF model=" + std::string(300, 'M')},
      {"empty model", empty_model, "ip=192.168.1.20 mac=AA:BB:CC:DD:EE:FF",
       "ip=192.168.1.20 mac=AA:BB:CC:DD:EE:FF model="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Decoded reply = decode_text(ipmac_line(c.identity), Channel::reply);
    EXPECT_EQ(describe(reply), c.want_ipmac);
    const Decoded report = decode_text(reporter_line(c.identity), Channel::report);
    EXPECT_EQ(describe(report), c.want_report);
    // Compared only when both decoded to sightings; any other outcome has already shown as a
    // mismatched description.
    if (std::holds_alternative<Sighting>(reply) && std::holds_alternative<Sighting>(report)) {
      // The channel is the caller's: the socket, not the text, says which.
      EXPECT_EQ(std::get<Sighting>(reply).channel, Channel::reply);
      EXPECT_EQ(std::get<Sighting>(report).channel, Channel::report);
    }
  }
}

TEST(DecodeReporter, StockLinesRequestsAndBrokenReplies) {
  const std::string longest_model(MAX_REPORTER_DATAGRAM - 27, 'M');
  const std::string longest_report = longest_model + ",10.0.0.1,AA:BB:CC:DD:EE:FF";
  ASSERT_EQ(longest_report.size(), MAX_REPORTER_DATAGRAM);
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"10.1.2.3,aa:bb:cc:dd:ee:0f", "ip=10.1.2.3 mac=aa:bb:cc:dd:ee:0f"},
      // Requests: our own probe, the vendor tool's, anything at all.
      {"", "skip"},
      {"corvos-find probe", "skip"},
      {std::string("\x00\x01\x02", 3), "skip"},
      {"Antminer S19,192.168.1.20", "skip"},
      {"Antminer S19,192.168.1.256,AA:BB:CC:DD:EE:FF", "skip"},
      // A broken answer to a probe is hostile, not a request.
      {"ipmac:", "malformed"},
      {"ipmac:192.168.1.20,AA:BB:CC:DD:EE", "malformed"},
      {"ipmac:192.168.1.20,AA:BB:CC:DD:EE:FF\n", "malformed"},
      {"ipmac:192.168.1.20,AA:BB:CC:DD:EE:FF\x1b[2J", "malformed"},
      {"ipmac:1.2.3.4,AA:BB:CC:DD:EE:FF,AA:BB:CC:DD:EE:FF", "malformed"},
      // A report line whose model happens to begin like a reply.
      {"ipmac:x,10.0.0.1,AA:BB:CC:DD:EE:FF", "ip=10.0.0.1 mac=AA:BB:CC:DD:EE:FF model=ipmac:x"},
      {"ipmac:,10.0.0.1,AA:BB:CC:DD:EE:FF", "ip=10.0.0.1 mac=AA:BB:CC:DD:EE:FF model=ipmac:"},
      // The length limit, on both sides.
      {longest_report, "ip=10.0.0.1 mac=AA:BB:CC:DD:EE:FF model=" + longest_model},
      {"M" + longest_report, "skip"},
  };
  for (const Case& c : cases) {
    // Only the first 60 bytes, made printable, so traces for the long and binary lines stay short.
    SCOPED_TRACE(testing::printable(c.text.substr(0, 60)));
    EXPECT_EQ(describe(decode_text(c.text)), c.want);
  }
}

}  // namespace
}  // namespace corvos::find
