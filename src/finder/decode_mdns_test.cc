/*
 * Checks decode_mdns on the daemon's own announcements, on every truncation of one, on a message
 * with compressed names from another encoder, and on hand-built messages. The Dns builder writes
 * those messages field by field, so counts, lengths, classes, TTLs and pointers can each disagree
 * with what follows them. WhichRecordsCount fixes how the instance, its SRV, TXT and A records are
 * chosen. HostileMessages requires that every broken message comes back malformed with a reason,
 * rather than being skipped or read.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "decode_test_support.h"
#include "discovery/mdns_announcement.h"
#include "finder/sighting.h"
#include "sample_identity.h"

namespace corvos::find {
namespace {

using testing::describe;

// QR and AA set, opcode and rcode zero: the header of an ordinary mDNS response.
constexpr std::uint16_t RESPONSE = 0x8400;
constexpr std::uint16_t A = 1, PTR = 12, TXT = 16, SRV = 33;

// Writes a DNS message field by field, so that a test can put a lie in any
// of them. Names are written as given: no sanitizing, no compression.
struct Dns {
  // The message so far, in network byte order.
  Bytes b;

  Dns& u8(std::uint8_t v) {
    b.push_back(v);
    return *this;
  }
  // High byte first, as DNS wants.
  Dns& u16(std::uint16_t v) { return u8(static_cast<std::uint8_t>(v >> 8)).u8(static_cast<std::uint8_t>(v)); }
  Dns& u32(std::uint32_t v) {
    return u16(static_cast<std::uint16_t>(v >> 16)).u16(static_cast<std::uint16_t>(v));
  }
  Dns& raw(const Bytes& bytes) {
    b.insert(b.end(), bytes.begin(), bytes.end());
    return *this;
  }
  // The arguments come in a different order from the wire (answers before questions), so most
  // callers give only flags and an answer count. The ID and NSCOUNT are written as zero.
  Dns& header(std::uint16_t flags, std::uint16_t answers, std::uint16_t questions = 0,
              std::uint16_t additional = 0) {
    return u16(0).u16(flags).u16(questions).u16(answers).u16(0).u16(additional);
  }
  // "a.b.c" as three labels, without the final zero.
  Dns& labels(std::string_view dotted) {
    while (!dotted.empty()) {
      const std::size_t dot = dotted.find('.');
      const std::string_view label = dotted.substr(0, dot);
      u8(static_cast<std::uint8_t>(label.size()));
      b.insert(b.end(), label.begin(), label.end());
      dotted = dot == std::string_view::npos ? std::string_view() : dotted.substr(dot + 1);
    }
    return *this;
  }
  Dns& name(std::string_view dotted) { return labels(dotted).u8(0); }
  // The top two bits 11 mark a compression pointer; the offset counts from the message's first
  // byte.
  Dns& pointer(std::uint16_t offset) { return u16(static_cast<std::uint16_t>(0xC000 | offset)); }
  // RDLENGTH is given separately from any data, so it can promise more or less than is written.
  // The default class 0x8001 is IN with the cache-flush bit, and the default TTL is 120.
  Dns& fields(std::uint16_t type, std::size_t rdlength, std::uint32_t ttl = 120,
              std::uint16_t rrclass = 0x8001) {
    return u16(type).u16(rrclass).u32(ttl).u16(static_cast<std::uint16_t>(rdlength));
  }
  // Here RDLENGTH is taken from the data, so it is always honest.
  Dns& rr(std::string_view owner, std::uint16_t type, const Bytes& rdata, std::uint32_t ttl = 120,
          std::uint16_t rrclass = 0x8001) {
    return name(owner).fields(type, rdata.size(), ttl, rrclass).raw(rdata);
  }
  // The offset the next byte will have, for pointers aimed at it.
  std::uint16_t here() const { return static_cast<std::uint16_t>(b.size()); }
};

// An uncompressed name with its final zero, as PTR data.
Bytes wire_name(std::string_view dotted) { return Dns{}.name(dotted).b; }

// Priority 0, weight 0, the port, then the uncompressed target.
Bytes srv(std::uint16_t port, std::string_view target) {
  return Dns{}.u16(0).u16(0).u16(port).name(target).b;
}

// Each string gets one length byte; an empty string writes a lone zero.
Bytes txt(std::initializer_list<std::string_view> strings) {
  Dns d;
  for (const std::string_view s : strings) {
    d.u8(static_cast<std::uint8_t>(s.size()));
    d.b.insert(d.b.end(), s.begin(), s.end());
  }
  return d.b;
}

const Bytes RIG_TXT =
    txt({"model=S21", "ip=10.0.0.5", "mac=02:00:00:00:00:05", "api_port=4028", "corvd=dead"});
// What describe gives for RIG_TXT with owner "rig". The TXT has no platform key, so there is no
// platform field, and api_port comes from the TXT.
const std::string RIG = "ip=10.0.0.5 mac=02:00:00:00:00:05 model=S21 hostname=rig corvd=dead api_port=4028";

// The four records the daemon sends for "rig", in its order, as one builder
// to add to; `answers` is what the header counts.
Dns rig(std::uint16_t answers = 4, std::uint32_t ttl = 120) {
  Dns d;
  d.header(RESPONSE, answers)
      .rr("_corvos._udp.local", PTR, wire_name("rig._corvos._udp.local"), ttl, 1)
      .rr("rig._corvos._udp.local", SRV, srv(4028, "rig.local"), ttl)
      .rr("rig._corvos._udp.local", TXT, RIG_TXT, ttl)
      .rr("rig.local", A, {10, 0, 0, 5}, ttl);
  return d;
}

// Round trip through build_mdns_announcement; the api_port of a case whose want is malformed does
// not matter.
TEST(DecodeMdns, ReadsWhatTheDaemonAnnounces) {
  struct Case {
    const char* name;
    void (*change)(DeviceIdentity&);
    std::uint16_t api_port;
    std::string want;
  };
  const std::string rest = " platform=am3-bb corvd=alive";
  const Case cases[] = {
      {"worked example", [](DeviceIdentity&) {}, 8080,
       "ip=192.168.1.20 mac=AA:BB:CC:DD:EE:FF model=Antminer S19j Pro hostname=corvos" + rest +
           " api_port=8080"},
      // The host name comes back as the daemon's sanitized label.
      {"dotted host name", [](DeviceIdentity& id) { id.hostname = "miner.local"; }, 8080,
       "ip=192.168.1.20 mac=AA:BB:CC:DD:EE:FF model=Antminer S19j Pro hostname=miner-local" + rest +
           " api_port=8080"},
      {"escape sequence as host name", [](DeviceIdentity& id) { id.hostname = "\x1b]0;evil\x07"; }, 8080,
       "ip=192.168.1.20 mac=AA:BB:CC:DD:EE:FF model=Antminer S19j Pro hostname=0-evil" + rest +
           " api_port=8080"},
      {"no address, highest port",
       [](DeviceIdentity& id) {
         id.ip = "0.0.0.0";
         id.hostname = "Rig_07";
       },
       65535,
       "ip=0.0.0.0 mac=AA:BB:CC:DD:EE:FF model=Antminer S19j Pro hostname=Rig_07" + rest + " api_port=65535"},
      // Fields out of their form: the whole announcement is refused.
      {"address that is no dotted quad", [](DeviceIdentity& id) { id.ip = "192.168.001.20"; }, 1, "malformed"},
      {"MAC that is none", [](DeviceIdentity& id) { id.mac = "AA:BB:CC:DD:EE"; }, 1, "malformed"},
      {"corvd state neither alive nor dead", [](DeviceIdentity& id) { id.corvd_status = "zombie"; }, 1,
       "malformed"},
      {"300-byte model cut to 249", [](DeviceIdentity& id) { id.model = std::string(300, 'M'); }, 8080,
       "ip=192.168.1.20 mac=AA:BB:CC:DD:EE:FF model=" + std::string(249, 'M') + " hostname=corvos" + rest +
           " api_port=8080"},
      {"cut inside a character",
       [](DeviceIdentity& id) {
         // 150 two-byte characters make 300 bytes; the cut at 249 keeps 124 whole characters and
         // the lead byte 0xc3 of the next, which the decoder keeps as sent.
         id.model.clear();
         for (int i = 0; i < 150; ++i) id.model += "\xc3\xa9";
       },
       8080,
       [] {
         std::string want = "ip=192.168.1.20 mac=AA:BB:CC:DD:EE:FF model=";
         for (int i = 0; i < 124; ++i) want += "\\xc3\\xa9";
         return want + "\\xc3 hostname=corvos platform=am3-bb corvd=alive api_port=8080";
       }()},
      {"empty texts", [](DeviceIdentity& id) { id = DeviceIdentity{}; }, 8080, "malformed"},
  };
  // The channel is checked only when a sighting comes back.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceIdentity id = corvos::testing::s19j_pro();
    c.change(id);
    const Decoded decoded = decode_mdns(build_mdns_announcement(id, c.api_port));
    EXPECT_EQ(describe(decoded), c.want);
    if (const auto* s = std::get_if<Sighting>(&decoded)) {
      EXPECT_EQ(s->channel, Channel::mdns);
    }
  }
}

// Lengths run from 0 to one byte short of the whole announcement. Every prefix, the empty one
// included, must be malformed rather than skip: a cut header or a header promising records that
// are not there is a broken message, not someone else's.
TEST(DecodeMdns, EveryCutAnnouncementIsMalformed) {
  const Bytes whole = build_mdns_announcement(corvos::testing::s19j_pro(), 8080);
  for (std::size_t length = 0; length < whole.size(); ++length) {
    SCOPED_TRACE(length);
    EXPECT_EQ(describe(decode_mdns(std::span(whole).first(length))), "malformed");
  }
}

// Built by python3-dnspython (to_wire, which compresses every name it can),
// from another service's PTR and SRV, then ours with the A record and the
// TXT record (which ends in a flag without "=") in the additional section:
//   m = dns.message.Message(id=0); m.flags = QR | AA
//   answer: _http._tcp.local PTR web._http._tcp.local;
//           web._http._tcp.local SRV 0 0 80 rig-7.local;
//           _corvos._udp.local PTR Rig-7._corvos._udp.local;
//           Rig-7._corvos._udp.local SRV 0 0 4028 rig-7.local
//   additional: rig-7.local A 10.0.0.7; Rig-7._corvos._udp.local TXT
//     "model=Antminer S21" "platform=am3-bb" "ip=10.0.0.7"
//     "mac=02:00:00:00:00:07" "api_port=4028" "corvd=alive" "flag"
const Bytes COMPRESSED_BY_DNSPYTHON = {
    0x00, 0x00, 0x84, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x02, 0x05, 0x5f, 0x68, 0x74,
    0x74, 0x70, 0x04, 0x5f, 0x74, 0x63, 0x70, 0x05, 0x6c, 0x6f, 0x63, 0x61, 0x6c, 0x00, 0x00, 0x0c,
    0x00, 0x01, 0x00, 0x00, 0x00, 0x78, 0x00, 0x06, 0x03, 0x77, 0x65, 0x62, 0xc0, 0x0c, 0xc0, 0x28,
    0x00, 0x21, 0x00, 0x01, 0x00, 0x00, 0x00, 0x78, 0x00, 0x0e, 0x00, 0x00, 0x00, 0x00, 0x00, 0x50,
    0x05, 0x72, 0x69, 0x67, 0x2d, 0x37, 0xc0, 0x17, 0x07, 0x5f, 0x63, 0x6f, 0x72, 0x76, 0x6f, 0x73,
    0x04, 0x5f, 0x75, 0x64, 0x70, 0xc0, 0x17, 0x00, 0x0c, 0x00, 0x01, 0x00, 0x00, 0x00, 0x78, 0x00,
    0x08, 0x05, 0x52, 0x69, 0x67, 0x2d, 0x37, 0xc0, 0x48, 0xc0, 0x61, 0x00, 0x21, 0x00, 0x01, 0x00,
    0x00, 0x00, 0x78, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x0f, 0xbc, 0xc0, 0x40, 0xc0, 0x40, 0x00,
    0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x78, 0x00, 0x04, 0x0a, 0x00, 0x00, 0x07, 0xc0, 0x61, 0x00,
    0x10, 0x00, 0x01, 0x00, 0x00, 0x00, 0x78, 0x00, 0x64, 0x12, 0x6d, 0x6f, 0x64, 0x65, 0x6c, 0x3d,
    0x41, 0x6e, 0x74, 0x6d, 0x69, 0x6e, 0x65, 0x72, 0x20, 0x53, 0x32, 0x31, 0x0f, 0x70, 0x6c, 0x61,
    0x74, 0x66, 0x6f, 0x72, 0x6d, 0x3d, 0x61, 0x6d, 0x33, 0x2d, 0x62, 0x62, 0x0b, 0x69, 0x70, 0x3d,
    0x31, 0x30, 0x2e, 0x30, 0x2e, 0x30, 0x2e, 0x37, 0x15, 0x6d, 0x61, 0x63, 0x3d, 0x30, 0x32, 0x3a,
    0x30, 0x30, 0x3a, 0x30, 0x30, 0x3a, 0x30, 0x30, 0x3a, 0x30, 0x30, 0x3a, 0x30, 0x37, 0x0d, 0x61,
    0x70, 0x69, 0x5f, 0x70, 0x6f, 0x72, 0x74, 0x3d, 0x34, 0x30, 0x32, 0x38, 0x0b, 0x63, 0x6f, 0x72,
    0x76, 0x64, 0x3d, 0x61, 0x6c, 0x69, 0x76, 0x65, 0x04, 0x66, 0x6c, 0x61, 0x67,
};

// Our instance is taken from our PTR even though another service's PTR comes first. The address is
// found through the SRV's target in the additional section. The host name keeps the instance
// label's case as sent, and the TXT's trailing flag is passed over.
TEST(DecodeMdns, CompressedNamesFromAnotherEncoder) {
  EXPECT_EQ(describe(decode_mdns(COMPRESSED_BY_DNSPYTHON)),
            "ip=10.0.0.7 mac=02:00:00:00:00:07 model=Antminer S21 hostname=Rig-7 platform=am3-bb "
            "corvd=alive api_port=4028");
}

// The SRV has TTL 0, so it is dropped as withdrawn. The instance then comes from the TXT's owner,
// and the port comes from the TXT, not from the SRV's 1.
Bytes with_ttl_zero_srv_first() {
  Dns d;
  d.header(RESPONSE, 2).rr("rig._corvos._udp.local", SRV, srv(1, "rig.local"), 0);
  d.rr("rig._corvos._udp.local", TXT, RIG_TXT);
  return d.b;
}

TEST(DecodeMdns, WhichRecordsCount) {
  struct Case {
    const char* name;
    Bytes message;
    std::string want;
  };
  // Another instance's TXT and SRV come before our PTR. The PTR is searched first, so its instance
  // wins and the other's records are passed over.
  Dns other_first;
  other_first.header(RESPONSE, 4)
      .rr("other._corvos._udp.local", TXT, txt({"ip=10.9.9.9", "model=X"}))
      .rr("other._corvos._udp.local", SRV, srv(1, "other.local"))
      .rr("_corvos._udp.local", PTR, wire_name("rig._corvos._udp.local"), 120, 1)
      .rr("rig._corvos._udp.local", TXT, RIG_TXT);
  // Names and keys differ from the expected ones only in case. "mac=later" loses to the first MAC,
  // and "=x", "flag" and the empty string are passed over. "Api_Port=0" gives port 0, and with no
  // A record or ip the MAC alone is enough.
  Dns mixed_case;
  mixed_case.header(RESPONSE, 2)
      .rr("_CORVOS._Udp.LOCAL", PTR, wire_name("rig._corvos._UDP.local"), 120, 1)
      .rr("RIG._corvos._udp.Local", TXT, txt({"MAC=02:00:00:00:00:0a", "mac=later", "=x", "flag", "", "Api_Port=0"}));
  Dns a_wins;
  a_wins.header(RESPONSE, 2)
      .rr("rig._corvos._udp.local", TXT, txt({"ip=1.1.1.1"}))
      .rr("rig.local", A, {10, 0, 0, 9});
  Dns srv_target;
  srv_target.header(RESPONSE, 4)
      .rr("rig._corvos._udp.local", SRV, srv(7, "box.example"))
      .rr("rig.local", A, {10, 0, 0, 1})
      .rr("box.example", A, {10, 0, 0, 2})
      .rr("box.example", A, {10, 0, 0, 3});
  // Labels of 63, 63, 63 and 61 bytes plus four length bytes and the final zero make 255 bytes,
  // the longest name DNS allows. The record of unknown type 99 is read and passed over.
  Dns longest_name = rig(5);
  longest_name.rr(std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                      std::string(61, 'd'),
                  99, {});
  Dns padded = rig(5);
  // The 11 bytes are the root name (1) plus type, class, TTL and RDLENGTH (2 + 2 + 4 + 2). The
  // resize then fills the data with zeros, so the message is exactly MAX_MDNS_DATAGRAM bytes.
  const std::size_t padding = MAX_MDNS_DATAGRAM - padded.b.size() - 11;  // root name, fields
  padded.name("").fields(99, padding);
  padded.b.resize(MAX_MDNS_DATAGRAM);
  // One byte over the limit gives skip, not malformed.
  Bytes too_long = padded.b;
  too_long.push_back(0);
  Dns query;
  // Flags of zero: one question for our service type, with QTYPE PTR and QCLASS IN.
  query.header(0, 0, 1).name("_corvos._udp.local").u16(PTR).u16(1);
  Dns query_with_answer = rig();
  // Byte 2 holds the high flag bits. Clearing it drops QR, so our four records arrive in a query
  // and are skipped.
  query_with_answer.b[2] = 0;
  Dns other_service;
  other_service.header(RESPONSE, 3)
      .rr("_http._tcp.local", PTR, wire_name("web._http._tcp.local"), 120, 1)
      .rr("web._http._tcp.local", TXT, txt({"ip=10.0.0.1"}))
      .rr("web.local", A, {10, 0, 0, 1});
  // Class 3, 3 with the cache-flush bit, and 0x00FF: none is IN once the cache-flush bit is masked
  // off.
  Dns wrong_class;
  wrong_class.header(RESPONSE, 3)
      .rr("_corvos._udp.local", PTR, wire_name("rig._corvos._udp.local"), 120, 3)
      .rr("rig._corvos._udp.local", SRV, srv(4028, "rig.local"), 120, 0x8003)
      .rr("rig._corvos._udp.local", TXT, RIG_TXT, 120, 0x00FF);
  Dns bad_opcode = rig();
  // 0x08 in byte 2 is the lowest opcode bit, making opcode 1.
  bad_opcode.b[2] |= 0x08;
  Dns bad_rcode = rig();
  // Sets rcode 3 in the low bits of byte 3.
  bad_rcode.b[3] |= 0x03;
  // The instance is found, but with no SRV, TXT or A record there is neither ip nor MAC.
  Dns ptr_only;
  ptr_only.header(RESPONSE, 1).rr("_corvos._udp.local", PTR, wire_name("rig._corvos._udp.local"), 120, 1);
  // Five labels, so the PTR names no instance; the instance falls back to the TXT owner.
  Dns ptr_elsewhere;
  ptr_elsewhere.header(RESPONSE, 2)
      .rr("_corvos._udp.local", PTR, wire_name("a.b._corvos._udp.local"), 120, 1)
      .rr("rig._corvos._udp.local", TXT, RIG_TXT);

  const Case cases[] = {
      {"the daemon's four records", rig().b, RIG},
      {"in the authority and additional sections",
       [] {
         // ANCOUNT 0, with the four records counted as one authority and three additional, through
         // the low bytes of NSCOUNT (bytes 8 and 9) and ARCOUNT (bytes 10 and 11).
         Dns d = rig(0);
         d.b[9] = 1;   // NSCOUNT
         d.b[11] = 3;  // ARCOUNT
         return d.b;
       }(),
       RIG},
      {"the PTR's instance, not the first one seen", other_first.b,
       "ip=10.0.0.5 mac=02:00:00:00:00:05 model=S21 hostname=rig corvd=dead api_port=4028"},
      {"names and keys without case; first key wins; flags passed over", mixed_case.b,
       "mac=02:00:00:00:00:0a hostname=rig api_port=0"},
      {"the A record's address before the TXT ip", a_wins.b, "ip=10.0.0.9 hostname=rig"},
      {"the A record of the SRV's target", srv_target.b, "ip=10.0.0.2 hostname=rig api_port=7"},
      {"a withdrawn SRV is passed over", with_ttl_zero_srv_first(), RIG},
      {"a name of 255 bytes", longest_name.b, RIG},
      {"the longest datagram", padded.b, RIG},
      {"a PTR to a name that is no instance", ptr_elsewhere.b, RIG},
      // Not ours.
      {"too long", too_long, "skip"},
      {"a query", query.b, "skip"},
      {"a query with known answers", query_with_answer.b, "skip"},
      {"another service", other_service.b, "skip"},
      {"records of another class", wrong_class.b, "skip"},
      {"withdrawn", rig(4, 0).b, "skip"},
      {"opcode", bad_opcode.b, "skip"},
      {"rcode", bad_rcode.b, "skip"},
      {"only a PTR: nothing to know the machine by", ptr_only.b, "skip"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe(decode_mdns(c.message)), c.want);
  }
}

// Every case must come back malformed with a non-empty reason.
TEST(DecodeMdns, HostileMessages) {
  struct Case {
    const char* name;
    Bytes message;
  };
  // The daemon's four valid records with the header counting n, so a hostile record appended after
  // them is read as the fifth or sixth.
  const auto ours_then = [](std::uint16_t answers) { return rig(answers); };

  Dns self_pointer = ours_then(5);
  // The owner name is a pointer to its own offset.
  self_pointer.pointer(self_pointer.here()).fields(1, 0);
  Dns forward_pointer = ours_then(5);
  // The 12 bytes skip the pointer (2) and the fields (10), so the pointer lands exactly on the
  // name "x" written after it: a well-formed name reached by pointing forward.
  forward_pointer.pointer(static_cast<std::uint16_t>(forward_pointer.here() + 12)).fields(99, 0).name("x");
  Dns past_end = ours_then(5);
  // The largest offset a pointer can hold, far past the message.
  past_end.pointer(0x3FFF).fields(99, 0);
  Dns into_header = ours_then(5);
  // Offset 2 lies inside the 12-byte header.
  into_header.pointer(2).fields(99, 0);
  Dns label_loop = ours_then(5);
  const std::uint16_t loop_start = label_loop.here();
  // Without a limit on the walk, this name would go on forever.
  label_loop.labels("abc").pointer(loop_start).fields(99, 0);
  // Inside some record's data: "a" then a pointer to "b", "b" then a pointer
  // back to "a". Each pointer taken alone may look harmless; a PTR leads in.
  Dns two_step_loop;
  // RDLENGTH 8 is two blocks of four: a length byte, one letter and a two-byte pointer each, which
  // is also why b sits 4 bytes after a. The unknown record's data is never read as a name by
  // itself.
  two_step_loop.header(RESPONSE, 2).name("x").fields(99, 8);
  const std::uint16_t a_at = two_step_loop.here();
  const auto b_at = static_cast<std::uint16_t>(a_at + 4);
  two_step_loop.labels("a").pointer(b_at).labels("b").pointer(a_at);
  // The PTR's two bytes of data point at "b", leading into the loop.
  two_step_loop.name("_corvos._udp.local").fields(PTR, 2, 120, 1).pointer(b_at);
  Dns pointer_to_pointer = ours_then(6);
  const std::uint16_t first_pointer = pointer_to_pointer.here();
  // The first owner points at offset 12, our first name, which is valid. The second owner points
  // at the first pointer.
  pointer_to_pointer.pointer(12).fields(99, 0).pointer(first_pointer).fields(99, 0);
  Dns label_64 = ours_then(5);
  // One byte over the 63-byte label limit.
  label_64.rr(std::string(64, 'x') + ".local", 99, {});
  Dns label_type_80 = ours_then(5);
  // A length byte with the top bits 10, a label type that is neither a plain label nor a pointer.
  label_type_80.u8(0x80).u8(0).fields(99, 0);
  Dns name_256 = ours_then(5);
  // The longest_name of WhichRecordsCount with one more byte in its last label: 256 bytes.
  name_256.rr(std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                  std::string(62, 'd'),
              99, {});
  Dns ptr_data_self;
  ptr_data_self.header(RESPONSE, 1).name("_corvos._udp.local").fields(PTR, 2, 120, 1);
  // The PTR data is a pointer to its own offset.
  ptr_data_self.pointer(ptr_data_self.here());
  Dns question_missing;
  // QDCOUNT 1 with nothing after the header.
  question_missing.header(RESPONSE, 0, 1);
  Dns rdlength_too_big = ours_then(5);
  // RDLENGTH promises 65535 bytes; one is there.
  rdlength_too_big.name("x").fields(99, 0xFFFF).u8(1);
  Dns srv_longer_than_name;
  // RDLENGTH 18 is the 6 fixed bytes, the 11 of "rig.local" on the wire, and one zero byte left
  // over after the name.
  srv_longer_than_name.header(RESPONSE, 1)
      .name("rig._corvos._udp.local")
      .fields(SRV, 6 + 11 + 1)
      .raw(srv(1, "rig.local"))
      .u8(0);
  Dns srv_short;
  // Six bytes: priority, weight and port, with no target name.
  srv_short.header(RESPONSE, 1).rr("rig._corvos._udp.local", SRV, {0, 0, 0, 0, 0, 1});
  Dns srv_name_past_rdata;
  // RDLENGTH 9 keeps the 6 fixed bytes and "\x03rig", so the target's next label lies past the
  // data.
  srv_name_past_rdata.header(RESPONSE, 2)
      .name("rig._corvos._udp.local")
      .fields(SRV, 6 + 3)
      .raw(srv(1, "rig.local"));
  // Trims the 8 bytes of "\x05local\x00" that lie beyond RDLENGTH.
  srv_name_past_rdata.b.resize(srv_name_past_rdata.b.size() - 8);  // rdata ends inside the name
  // A following record, so the bytes past the cut data exist and only the RDLENGTH limit can stop
  // the name.
  srv_name_past_rdata.rr("x", 99, {0, 0, 0, 0, 0});
  Dns txt_past_record;
  // A string length of 5 with only two bytes after it.
  txt_past_record.header(RESPONSE, 1).rr("rig._corvos._udp.local", TXT, {5, 'a', 'b'});
  Dns a_five;
  // The TXT provides the instance and "rig.local" is the default target, so these A records are
  // read. Their data must be exactly four bytes.
  a_five.header(RESPONSE, 2).rr("rig._corvos._udp.local", TXT, RIG_TXT).rr("rig.local", A, {10, 0, 0, 5, 0});
  Dns a_three;
  a_three.header(RESPONSE, 2).rr("rig._corvos._udp.local", TXT, RIG_TXT).rr("rig.local", A, {10, 0, 0});

  std::vector<Case> cases = {
      {"count promises one more", ours_then(5).b},
      {"count promises one less", ours_then(3).b},
      {"count promises 65535 each",
       [] {
         Dns d = rig();
         for (std::size_t at = 4; at < 12; ++at) d.b[at] = 0xFF;
         return d.b;
       }()},
      {"a question that is not there", question_missing.b},
      {"pointer to itself", self_pointer.b},
      {"pointer forward", forward_pointer.b},
      {"pointer past the end", past_end.b},
      {"pointer into the header", into_header.b},
      {"labels then a pointer back to them", label_loop.b},
      {"two names in record data pointing at each other", two_step_loop.b},
      {"pointer to a pointer", pointer_to_pointer.b},
      {"PTR data pointing at itself", ptr_data_self.b},
      {"label of 64 bytes", label_64.b},
      {"reserved label type", label_type_80.b},
      {"name of 256 bytes", name_256.b},
      {"RDLENGTH past the end", rdlength_too_big.b},
      {"SRV data longer than its target", srv_longer_than_name.b},
      {"SRV data without a target", srv_short.b},
      {"SRV target running out of its data", srv_name_past_rdata.b},
      {"TXT string past its record", txt_past_record.b},
      {"A record of five bytes", a_five.b},
      {"A record of three bytes", a_three.b},
  };
  // Not a number, one past the largest uint16, empty, negative, and a leading space. Each is set
  // alone in a TXT that would otherwise be read.
  for (const std::string_view port :
       {"api_port=abc", "api_port=65536", "api_port=", "api_port=-1", "api_port= 80"}) {
    Dns d;
    d.header(RESPONSE, 1).rr("rig._corvos._udp.local", TXT, txt({"ip=10.0.0.5", port}));
    // The port texts are string literals, so data() is NUL-terminated and serves as the case name.
    cases.push_back({port.data(), d.b});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Decoded decoded = decode_mdns(c.message);
    EXPECT_EQ(describe(decoded), "malformed");
    if (const auto* skipped = std::get_if<Skipped>(&decoded)) {
      EXPECT_FALSE(skipped->reason.empty());
    }
  }
}

}  // namespace
}  // namespace corvos::find
