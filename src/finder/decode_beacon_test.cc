/*
 * Checks decode_beacon against beacons the daemon's own render_beacon writes, and against
 * hand-written texts. Each result is compared through describe. Its expected strings are a
 * sighting's fields as text, "skip" for JSON that is not a corvos beacon, and "malformed" for
 * anything refused. Rendering runs on a fake clock set to one fixed wall time, so a rendered
 * beacon is the same on every run. The hand-made cases fix the order of the decoder's rulings:
 * broken JSON first, then whether the document is ours, then member types, duplicates and field
 * forms.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "decode_test_support.h"
#include "discovery/beacon.h"
#include "fake_clock.h"
#include "finder/sighting.h"
#include "sample_identity.h"

namespace corvos::find {
namespace {

using testing::bytes_of;
using testing::describe;

// Hands over the text's bytes unchanged, so a case can hold bytes that are not UTF-8 or not JSON
// at all.
Decoded decode_text(std::string_view text) { return decode_beacon(bytes_of(text)); }

// The beacon the daemon would send for this identity, rendered at one fixed wall time so the text
// is the same on every run.
std::string rendered(const DeviceIdentity& identity) {
  corvos::testing::FakeClock clock;
  clock.set_wall(Clock::WallTime{} + std::chrono::seconds(1767225600));
  return render_beacon(identity, clock);
}

// Round trip: each case changes the sample identity, renders its beacon and decodes it, and want
// is what describe makes of the result.
TEST(DecodeBeacon, ReadsWhatTheDaemonRenders) {
  struct Case {
    const char* name;
    void (*change)(DeviceIdentity&);
    std::string want;
  };
  // The tail that the sample's unchanged platform and corvd status give; the uptime of 3600 in the
  // wants also comes from the sample identity.
  const std::string rest = " platform=am3-bb corvd=alive";
  const Case cases[] = {
      {"worked example", [](DeviceIdentity&) {},
       "ip=192.168.1.20 mac=AA:BB:CC:DD:EE:FF model=Antminer S19j Pro hostname=corvos" + rest +
           " uptime=3600"},
      {"no uptime, no address",
       [](DeviceIdentity& id) {
         id.uptime_s.reset();
         id.ip = "0.0.0.0";
         id.corvd_status = "dead";
       },
       "ip=0.0.0.0 mac=AA:BB:CC:DD:EE:FF model=Antminer S19j Pro hostname=corvos platform=am3-bb corvd=dead"},
      {"largest uptime", [](DeviceIdentity& id) { id.uptime_s = UINT64_MAX; },
       "ip=192.168.1.20 mac=AA:BB:CC:DD:EE:FF model=Antminer S19j Pro hostname=corvos" + rest +
           " uptime=18446744073709551615"},
      {"escapes and controls in the host name",
       [](DeviceIdentity& id) { id.hostname = "a\"b\\c\td\x01\x1b]0;x\x07\x7f/"; },
       "ip=192.168.1.20 mac=AA:BB:CC:DD:EE:FF model=Antminer S19j Pro "
       "hostname=a\"b\\x5cc\\x09d\\x01\\x1b]0;x\\x07\\x7f/" +
           rest + " uptime=3600"},
      {"UTF-8 and empty texts",
       [](DeviceIdentity& id) {
         // Two- and four-byte UTF-8 characters survive the round trip byte for byte, and describe
         // shows each byte above 0x7f as \xNN. The empty model and platform come back as empty
         // fields, not absent ones.
         id.hostname = "caf\xc3\xa9-\xf0\x9f\x90\x9f";
         id.model = "";
         id.platform = "";
       },
       "ip=192.168.1.20 mac=AA:BB:CC:DD:EE:FF model= hostname=caf\\xc3\\xa9-\\xf0\\x9f\\x90\\x9f "
       "platform= corvd=alive uptime=3600"},
      {"300-byte model", [](DeviceIdentity& id) { id.model = std::string(300, 'M'); },
       "ip=192.168.1.20 mac=AA:BB:CC:DD:EE:FF model=" + std::string(300, 'M') + " hostname=corvos" + rest +
           " uptime=3600"},
  };
  // The channel is checked only when a sighting comes back.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceIdentity id = corvos::testing::s19j_pro();
    c.change(id);
    const Decoded decoded = decode_text(rendered(id));
    EXPECT_EQ(describe(decoded), c.want);
    if (const auto* s = std::get_if<Sighting>(&decoded)) {
      EXPECT_EQ(s->channel, Channel::beacon);
    }
  }
}

// Each text breaks UTF-8 a different way: a byte that never occurs, an overlong encoding, an
// encoded surrogate, a sequence cut short, and a code point above U+10FFFF. Each must fail the
// JSON parse itself.
TEST(DecodeBeacon, TextsThatAreNotUtf8AreRejected) {
  // The daemon copies its texts unchanged, so a broken host name makes a
  // beacon that is not JSON.
  for (const std::string bad : {"\xff", "\xc0\xaf", "\xed\xa0\x80", "ab\xe2\x82", "\xf4\x90\x80\x80"}) {
    SCOPED_TRACE(testing::printable(bad));
    DeviceIdentity id = corvos::testing::s19j_pro();
    id.hostname = bad;
    EXPECT_EQ(describe(decode_text(rendered(id))), "malformed");
  }
}

TEST(DecodeBeacon, HandMadeDocuments) {
  // Lacks its closing brace, so each case either finishes the object or breaks it.
  const std::string ours = R"({"service":"corvos-discovery","ip":"1.2.3.4")";
  struct Case {
    std::string text;
    std::string want;
  };
  // A non-string or nested "service" gives skip, because only a top-level string counts. A second
  // "service" gives malformed, because duplicates are judged only after the service matches. 1e3
  // and 18446744073709551616 (one past UINT64_MAX) arrive as floating-point numbers and so have
  // the wrong type for uptime_s.
  const Case cases[] = {
      {ours + "}", "ip=1.2.3.4"},
      {ours + R"(,"mac":"02:ab:CD:00:00:01","uptime_s":null})", "ip=1.2.3.4 mac=02:ab:CD:00:00:01"},
      {R"({"mac":"02:00:00:00:00:01","service":"corvos-discovery"})", "mac=02:00:00:00:00:01"},
      // Unknown members are passed over, whatever they hold.
      {ours + R"(,"ts":-1.5e3,"x":{"hostname":5,"y":[[{"z":null}],true]},"firmware":[]})", "ip=1.2.3.4"},
      {ours + R"(,"x":)" + std::string(2000, '[') + std::string(2000, ']') + "}", "ip=1.2.3.4"},
      // Escapes are decoded; what they decode to is kept as sent.
      {ours + R"(,"hostname":"\u00e9\ud83d\udc1f\u001b[2J\u0000"})",
       "ip=1.2.3.4 hostname=\\xc3\\xa9\\xf0\\x9f\\x90\\x9f\\x1b[2J\\x00"},
      {" \n" + ours + "} \r\n", "ip=1.2.3.4"},
      // Well-formed JSON, but not a corvos beacon.
      {R"({"service":"other","ip":"1.2.3.4"})", "skip"},
      {R"({"service":"Corvos-Discovery","ip":"1.2.3.4"})", "skip"},
      {R"({"ip":"1.2.3.4"})", "skip"},
      {R"({"service":5,"ip":"1.2.3.4"})", "skip"},
      {R"({"x":{"service":"corvos-discovery"},"ip":"1.2.3.4"})", "skip"},
      {R"(["service","corvos-discovery"])", "skip"},
      {R"("corvos-discovery")", "skip"},
      {"{}", "skip"},
      // Not JSON.
      {"", "malformed"},
      {"  ", "malformed"},
      {ours, "malformed"},
      {ours + ",}", "malformed"},
      {ours + "}x", "malformed"},
      {ours + "}{}", "malformed"},
      {R"({'service':'corvos-discovery','ip':'1.2.3.4'})", "malformed"},
      {ours + R"(,"hostname":"a)" + std::string("\x01") + R"("})", "malformed"},
      {ours + R"(,"hostname":"\ud800"})", "malformed"},
      {ours + R"(,"hostname":"\x"})", "malformed"},
      {ours + R"(,"uptime_s":01})", "malformed"},
      {ours + R"(,"uptime_s":NaN})", "malformed"},
      {ours + "/* c */}", "malformed"},
      // Ours, with a member of the wrong type or given twice.
      {ours + R"(,"hostname":5})", "malformed"},
      {ours + R"(,"mac":null})", "malformed"},
      {ours + R"(,"model":["S19"]})", "malformed"},
      {ours + R"(,"platform":{}})", "malformed"},
      {ours + R"(,"corvd_status":true})", "malformed"},
      {R"({"service":"corvos-discovery","ip":7})", "malformed"},
      {ours + R"(,"uptime_s":-1})", "malformed"},
      {ours + R"(,"uptime_s":1.5})", "malformed"},
      {ours + R"(,"uptime_s":1e3})", "malformed"},
      {ours + R"(,"uptime_s":"3600"})", "malformed"},
      {ours + R"(,"uptime_s":18446744073709551616})", "malformed"},
      {ours + R"(,"hostname":"a","hostname":"b"})", "malformed"},
      {ours + R"(,"service":"corvos-discovery"})", "malformed"},
      // Ours, with a field out of its form: one forged field would otherwise
      // fill a column (and widen it) with anything.
      {ours + R"(,"mac":"m"})", "malformed"},
      {ours + R"(,"mac":"02:00:00:00:00:0g"})", "malformed"},
      {ours + R"(,"mac":"02-00-00-00-00-01"})", "malformed"},
      {ours + R"(,"mac":"02:00:00:00:00:01 "})", "malformed"},
      {R"({"service":"corvos-discovery","ip":"1.2.3.4.5"})", "malformed"},
      {R"({"service":"corvos-discovery","ip":"256.1.1.1"})", "malformed"},
      {R"({"service":"corvos-discovery","ip":"rig01"})", "malformed"},
      {ours + R"(,"corvd_status":"alive"})", "ip=1.2.3.4 corvd=alive"},
      {ours + R"(,"corvd_status":"dead"})", "ip=1.2.3.4 corvd=dead"},
      {ours + R"(,"corvd_status":"Alive"})", "malformed"},
      {ours + R"(,"corvd_status":")" + std::string(90, 'x') + R"("})", "malformed"},
      // Ours, but nothing to know the machine by.
      {R"({"service":"corvos-discovery","hostname":"x"})", "malformed"},
  };
  // Some texts run to about 4,000 bytes, so the trace keeps only their first 120.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::printable(c.text.substr(0, 120)));
    EXPECT_EQ(describe(decode_text(c.text)), c.want);
  }
}

// longest is exactly MAX_BEACON_DATAGRAM bytes: the padding fills what head, the closing quote and
// the brace leave. One trailing space is still valid JSON, yet it is refused on length alone, so
// the limit is inclusive.
TEST(DecodeBeacon, LengthLimit) {
  const std::string head = R"({"service":"corvos-discovery","ip":"1.2.3.4","pad":")";
  const std::string longest = head + std::string(MAX_BEACON_DATAGRAM - head.size() - 2, 'p') + "\"}";
  ASSERT_EQ(longest.size(), MAX_BEACON_DATAGRAM);
  EXPECT_EQ(describe(decode_text(longest)), "ip=1.2.3.4");
  EXPECT_EQ(describe(decode_text(longest + " ")), "malformed");
}

}  // namespace
}  // namespace corvos::find
