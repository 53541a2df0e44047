/*
 * Tests the mDNS announcement builder and its helpers: one whole message is compared byte for byte
 * against a fixed hex dump, then parsed records are checked for counts, types, classes, TTLs,
 * offsets and TXT contents, and table tests cover sanitize_dns_label, encode_dns_name,
 * parse_dotted_quad and append_resource_record. from_hex lets expected bytes be written as spaced
 * rows, same_bytes reports the first differing offset with both dumps, and records_of walks the
 * answer section so most tests check records without fixed offsets. Each test starts from the
 * s19j_pro identity and changes one field.
 */
#include "discovery/mdns_announcement.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "sample_identity.h"

namespace corvos {
namespace {

using testing::s19j_pro;

// Reads pairs of lowercase hex digits and skips any other character, so spaces and newlines may
// lay the text out in rows. A byte is pushed only after every second digit, so a trailing odd
// digit is dropped: "a b c" yields the single byte 0xab.
Bytes from_hex(std::string_view hex) {
  Bytes out;
  int nibbles = 0;
  std::uint8_t byte = 0;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else {
      continue;
    }
    // Shifting keeps the earlier nibble in the high half; after two digits the cast to 8 bits
    // leaves just those two, so 'a' then 'b' gives 0xab.
    byte = static_cast<std::uint8_t>((byte << 4) | v);
    if (++nibbles % 2 == 0) out.push_back(byte);
  }
  return out;
}

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Two hex digits per byte and 16 bytes per line, which matches the row layout of the expected
// dumps. `cell` holds two digits plus snprintf's terminator.
std::string hex_dump(const Bytes& b) {
  std::string out;
  char cell[4];
  for (std::size_t i = 0; i < b.size(); ++i) {
    std::snprintf(cell, sizeof cell, "%02x", b[i]);
    out.append(cell);
    out.push_back(i % 16 == 15 ? '\n' : ' ');
  }
  return out;
}

// Equal bytes, or both hex dumps and the first offset that differs.
::testing::AssertionResult same_bytes(const Bytes& want, const Bytes& got) {
  if (want == got) return ::testing::AssertionSuccess();
  // `at` ends as the length of the common prefix; when one side is a prefix of the other, it
  // equals the shorter size.
  std::size_t at = 0;
  while (at < want.size() && at < got.size() && want[at] == got[at]) ++at;
  return ::testing::AssertionFailure()
         << "first difference at offset " << at << " (want " << want.size() << " bytes, got "
         << got.size() << ")\nwant:\n"
         << hex_dump(want) << "\ngot:\n"
         << hex_dump(got);
}

// The answer records, walked by their RDLENGTH fields.
struct Record {
  // Where the record's name starts in the message, counted from byte 0 of the header.
  std::size_t offset;
  // The name in wire form, its final zero byte included.
  Bytes name;
  std::uint16_t type, cls;
  std::uint32_t ttl;
  Bytes data;
};

// Starts after the 12-byte header and assumes uncompressed names, so each name is a run of
// length-prefixed labels ending at a zero byte. Type, class, TTL and RDLENGTH follow as 10 bytes,
// then RDLENGTH bytes of data. It reads until the message ends, so it expects only answer records.
std::vector<Record> records_of(const Bytes& m) {
  std::vector<Record> out;
  std::size_t at = 12;
  const auto u16 = [&](std::size_t i) { return static_cast<std::uint16_t>(m[i] << 8 | m[i + 1]); };
  while (at < m.size()) {
    Record r;
    r.offset = at;
    std::size_t end = at;
    while (m.at(end) != 0) end += 1u + m[end];
    r.name.assign(m.begin() + static_cast<std::ptrdiff_t>(at), m.begin() + static_cast<std::ptrdiff_t>(end + 1));
    at = end + 1;
    r.type = u16(at);
    r.cls = u16(at + 2);
    // The 32-bit TTL is rebuilt from two big-endian 16-bit halves.
    r.ttl = static_cast<std::uint32_t>(u16(at + 4)) << 16 | u16(at + 6);
    const std::size_t len = u16(at + 8);
    at += 10;
    r.data.assign(m.begin() + static_cast<std::ptrdiff_t>(at), m.begin() + static_cast<std::ptrdiff_t>(at + len));
    at += len;
    out.push_back(r);
  }
  return out;
}

TEST(MdnsAnnouncement, S19jProMessageByteForByte) {
  const Bytes want = from_hex(R"(
    00 00 84 00 00 00 00 04 00 00 00 00 07 5f 63 6f
    72 76 6f 73 04 5f 75 64 70 05 6c 6f 63 61 6c 00
    00 0c 00 01 00 00 00 78 00 1b 06 63 6f 72 76 6f
    73 07 5f 63 6f 72 76 6f 73 04 5f 75 64 70 05 6c
    6f 63 61 6c 00 06 63 6f 72 76 6f 73 07 5f 63 6f
    72 76 6f 73 04 5f 75 64 70 05 6c 6f 63 61 6c 00
    00 21 80 01 00 00 00 78 00 14 00 00 00 00 1f 90
    06 63 6f 72 76 6f 73 05 6c 6f 63 61 6c 00 06 63
    6f 72 76 6f 73 07 5f 63 6f 72 76 6f 73 04 5f 75
    64 70 05 6c 6f 63 61 6c 00 00 10 80 01 00 00 00
    78 00 68 17 6d 6f 64 65 6c 3d 41 6e 74 6d 69 6e
    65 72 20 53 31 39 6a 20 50 72 6f 0f 70 6c 61 74
    66 6f 72 6d 3d 61 6d 33 2d 62 62 0f 69 70 3d 31
    39 32 2e 31 36 38 2e 31 2e 32 30 15 6d 61 63 3d
    41 41 3a 42 42 3a 43 43 3a 44 44 3a 45 45 3a 46
    46 0d 61 70 69 5f 70 6f 72 74 3d 38 30 38 30 0b
    63 6f 72 76 64 3d 61 6c 69 76 65 06 63 6f 72 76
    6f 73 05 6c 6f 63 61 6c 00 00 01 80 01 00 00 00
    78 00 04 c0 a8 01 14
  )");
  // Checking the dump's own size first makes a mistyped expected dump fail here, not as a
  // confusing mismatch.
  ASSERT_EQ(295u, want.size());
  EXPECT_TRUE(same_bytes(want, build_mdns_announcement(s19j_pro(), 8080)));
}

// For each address here the message must carry three answers and no A record, yet the TXT record
// still holds the raw `ip` text.
TEST(MdnsAnnouncement, WithoutAnAddressThereIsNoARecord) {
  const Bytes with_a = build_mdns_announcement(s19j_pro(), 8080);
  for (const char* ip : {"0.0.0.0", "192.168.001.20", "", "unknown"}) {
    SCOPED_TRACE(ip);
    DeviceIdentity id = s19j_pro();
    id.ip = ip;
    const Bytes m = build_mdns_announcement(id, 8080);
    // Bytes 6 and 7 of the header are the answer count.
    EXPECT_EQ(3, m[6] << 8 | m[7]);
    const auto records = records_of(m);
    ASSERT_EQ(3u, records.size());
    const Bytes& txt = records[2].data;
    // The expected TXT string: a length byte, "ip=", then the text; for "" that is length 3
    // followed by "ip=".
    const Bytes ip_string = bytes_of(std::string(1, static_cast<char>(3 + std::string_view(ip).size())) + "ip=" + ip);
    EXPECT_NE(txt.end(), std::search(txt.begin(), txt.end(), ip_string.begin(), ip_string.end()));
  }
}

// The PTR record is expected with class 0x0001, without the cache-flush bit, while SRV, TXT and A
// carry 0x8001. The offsets follow from each record's size, starting right after the 12-byte
// header.
TEST(MdnsAnnouncement, ClassesTtlsAndCounts) {
  const Bytes m = build_mdns_announcement(s19j_pro(), 8080);
  const auto records = records_of(m);
  ASSERT_EQ(4u, records.size());
  const std::uint16_t types[] = {12, 33, 16, 1};
  const std::uint16_t classes[] = {0x0001, 0x8001, 0x8001, 0x8001};
  const std::size_t offsets[] = {12, 69, 126, 267};
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(offsets[i], records[i].offset);
    EXPECT_EQ(types[i], records[i].type);
    EXPECT_EQ(classes[i], records[i].cls);
    EXPECT_EQ(120u, records[i].ttl);
  }
}

TEST(MdnsAnnouncement, ApiPort65535) {
  const auto records = records_of(build_mdns_announcement(s19j_pro(), 65535));
  ASSERT_EQ(4u, records.size());
  // SRV data is priority and weight (both zero), the port big-endian (ff ff for 65535), then the
  // target host name.
  EXPECT_TRUE(same_bytes(from_hex("00 00 00 00 ff ff 06 63 6f 72 76 6f 73 05 6c 6f 63 61 6c 00"),
                         records[1].data));
  // The literal is split so that "\x0b" ends before the 'c' of "corvd", which would otherwise be
  // read as another hex digit of the escape. The length byte 0x0e counts the 14 bytes of
  // "api_port=65535", and the following "corvd=" string shows nothing trails the digits.
  const Bytes port_string = bytes_of("\x0e" "api_port=65535" "\x0b" "corvd=");
  EXPECT_NE(records[2].data.end(), std::search(records[2].data.begin(), records[2].data.end(),
                                               port_string.begin(), port_string.end()));
}

// The dot in "miner.local" becomes a dash, so the host name yields one label, used both under the
// service type and as the host label under "local".
TEST(MdnsAnnouncement, HostNameGivesInstanceAndHostNames) {
  DeviceIdentity id = s19j_pro();
  id.hostname = "miner.local";
  const auto records = records_of(build_mdns_announcement(id, 8080));
  ASSERT_EQ(4u, records.size());
  const Bytes instance = bytes_of("\x0bminer-local\x07_corvos\x04_udp\x05local");
  const Bytes host = bytes_of("\x0bminer-local\x05local");
  Bytes instance_z = instance;
  instance_z.push_back(0);
  Bytes host_z = host;
  host_z.push_back(0);
  EXPECT_TRUE(same_bytes(instance_z, records[0].data));
  EXPECT_TRUE(same_bytes(instance_z, records[1].name));
  EXPECT_TRUE(same_bytes(instance_z, records[2].name));
  // The SRV target starts at data offset 6, after priority, weight and port.
  EXPECT_TRUE(same_bytes(host_z, Bytes(records[1].data.begin() + 6, records[1].data.end())));
  EXPECT_TRUE(same_bytes(host_z, records[3].name));
}

// A TXT string's length byte caps it at 255 bytes, so "model=" (6 bytes) leaves 249 for the value.
// The cut is by bytes, not characters.
TEST(MdnsAnnouncement, TxtStringsAreCutAt255Bytes) {
  struct Case {
    std::string model;
    std::string want;  // the first TXT string, length byte included
  };
  // Two-byte sequences 150 times make 300 bytes; 249 is odd, so the cut lands inside a sequence.
  const std::string x300(300, 'x');
  const std::string e_acute150 = [] {
    std::string s;
    for (int i = 0; i < 150; ++i) s += "\xC3\xA9";
    return s;
  }();
  const Case cases[] = {
      {"", std::string("\x06model=")},
      {x300, "\xff" "model=" + x300.substr(0, 249)},
      {std::string(249, 'y'), "\xff" "model=" + std::string(249, 'y')},
      {std::string(248, 'y'), "\xfe" "model=" + std::string(248, 'y')},
      // 249 bytes of two-byte characters end in the middle of one.
      {e_acute150, "\xff" "model=" + e_acute150.substr(0, 249)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model.size());
    DeviceIdentity id = s19j_pro();
    id.model = c.model;
    const auto records = records_of(build_mdns_announcement(id, 8080));
    ASSERT_EQ(4u, records.size());
    const Bytes& txt = records[2].data;
    // Guards the slice below from reading past the TXT data.
    ASSERT_GE(txt.size(), c.want.size());
    EXPECT_TRUE(same_bytes(bytes_of(c.want), Bytes(txt.begin(), txt.begin() + static_cast<std::ptrdiff_t>(c.want.size()))));
  }
}

// A default identity still gets every TXT key with an empty value, and no A record, hence three
// records. "\x0a" and "\x06" are split from "api_port" and "corvd" because 'a' and 'c' are hex
// digits.
TEST(MdnsAnnouncement, EveryTxtKeyIsWrittenEvenWhenEmpty) {
  const DeviceIdentity id;
  const auto records = records_of(build_mdns_announcement(id, 1));
  ASSERT_EQ(3u, records.size());
  EXPECT_TRUE(same_bytes(
      bytes_of("\x06model=\x09platform=\x03ip=\x04mac=\x0a" "api_port=1\x06" "corvd="),
      records[2].data));
}

// Each case also checks that sanitizing the result changes nothing. The 63-character limit is
// applied before leading dashes are trimmed: ten dashes plus 60 letters are cut to ten dashes and
// 53 letters, leaving 53. In the 61 'a' case the two-byte sequence counts as one character, so 61
// letters, a dash and 'b' reach 63 and 'c' is dropped.
TEST(SanitizeDnsLabel, Table) {
  struct Case {
    std::string text;
    std::string want;
  };
  const std::string letters70 = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqr";
  const std::string letters60 = letters70.substr(0, 60);
  const Case cases[] = {
      {"corvos", "corvos"},
      {"miner.local", "miner-local"},
      {"Rig_07", "Rig_07"},
      {"--x--", "x"},
      {"", "corvos"},
      {"-", "corvos"},
      {"\xC3\xA9t\xC3\xA9 !?", "t"},
      {"\xC3\xA9\xE6\x97\xA5 ,;\xF0\x9F\x98\x80", "corvos"},
      {"___", "___"},
      {std::string(70, '_'), std::string(63, '_')},
      {letters70, letters70.substr(0, 63)},
      {std::string(10, '-') + letters60, letters60.substr(0, 53)},
      {"a b\tc\x01" "d", "a-b-c-d"},
      // One dash per character, not per byte: the label keeps 63 characters.
      {"a\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80" "b", "a---b"},
      {std::string(61, 'a') + "\xC3\xA9" "bc", std::string(61, 'a') + "-b"},
      // A byte that starts no UTF-8 sequence counts as one character.
      {"a\xFF\xFE" "b", "a--b"},
      {"a\xE6\x97" "b", "a--b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string got = sanitize_dns_label(c.text);
    EXPECT_EQ(c.want, got);
    EXPECT_EQ(got, sanitize_dns_label(got));
  }
}

// An empty label between dots or at the start becomes "corvos", but empty labels at the end are
// dropped; a name with no non-empty label becomes the single label "corvos".
TEST(EncodeDnsName, Table) {
  struct Case {
    std::string_view name;
    std::string_view want;  // without the final zero byte
  };
  const Case cases[] = {
      {"_corvos._udp.local", "\x07_corvos\x04_udp\x05local"},
      {"a..b", "\x01" "a\x06" "corvos\x01" "b"},
      {"a.b.", "\x01" "a\x01" "b"},
      {"a.b...", "\x01" "a\x01" "b"},
      {"", "\x06" "corvos"},
      {"...", "\x06" "corvos"},
      {".a", "\x06" "corvos\x01" "a"},
      {"my host.local", "\x07my-host\x05local"},
      {"-.x", "\x06" "corvos\x01x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes want = bytes_of(c.want);
    want.push_back(0);
    EXPECT_TRUE(same_bytes(want, encode_dns_name(c.name)));
  }
}

// Leading zeros, signs, whitespace, hex, a prefix length, and too few or too many parts are all
// rejected.
TEST(ParseDottedQuad, Table) {
  struct Case {
    std::string_view text;
    std::optional<std::array<std::uint8_t, 4>> want;
  };
  using Quad = std::array<std::uint8_t, 4>;
  const Case cases[] = {
      {"192.168.1.20", Quad{192, 168, 1, 20}},
      {"0.0.0.0", Quad{0, 0, 0, 0}},
      {"255.255.255.255", Quad{255, 255, 255, 255}},
      {"10.0.0.1", Quad{10, 0, 0, 1}},
      {"192.168.001.20", std::nullopt},
      {"01.2.3.4", std::nullopt},
      {"00.2.3.4", std::nullopt},
      {"256.1.1.1", std::nullopt},
      {"1.2.3.999", std::nullopt},
      {"1.2.3.1000", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {"1.2.3.4.", std::nullopt},
      {".1.2.3.4", std::nullopt},
      {"1..3.4", std::nullopt},
      {" 1.2.3.4", std::nullopt},
      {"1.2.3.4 ", std::nullopt},
      {"1.2.3.4\n", std::nullopt},
      {"+1.2.3.4", std::nullopt},
      {"1.2.3.-4", std::nullopt},
      {"0x1.2.3.4", std::nullopt},
      {"1.2.3.4/24", std::nullopt},
      {"::1", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.want, parse_dotted_quad(c.text));
  }
}

// The record is appended after the bytes already present (0xAA stays first). Type 16 becomes 00
// 10, the class 80 01, TTL 120 is 00 00 00 78, and RDLENGTH 00 04 counts the four data bytes.
TEST(AppendResourceRecord, WritesNameTypeFlushClassTtlLengthAndData) {
  Bytes m = {0xAA};
  append_resource_record(m, "x.local", 16, Bytes{3, 'a', '=', 'b'});
  EXPECT_TRUE(same_bytes(from_hex("aa 01 78 05 6c 6f 63 61 6c 00 00 10 80 01 00 00 00 78 00 04 03 61 3d 62"), m));
}

}  // namespace
}  // namespace corvos
