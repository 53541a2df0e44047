// The mDNS announcement, read back by a small DNS message parser of its own:
// the header and its counts, every record's name, type, class, TTL and data
// length, names of 1-63 character labels without compression, the TXT
// character-strings, and the A record exactly when the address is a usable
// dotted quad (as inet_pton reads it).
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/mdns_announcement.h"
#include "fuzz_support.h"
#include "identity_input.h"

using namespace corvos;
using namespace corvos::fuzz;

namespace {

using Name = std::vector<std::string>;

// Walks the message front to back with one cursor, so fields must be read in wire order. Each read
// checks the bounds first, so a message that is too short stops the run with a message instead of
// reading past its end.
class Reader {
 public:
  explicit Reader(const Bytes& message) : m_(message) {}

  std::size_t at() const { return at_; }
  bool done() const { return at_ == m_.size(); }

  std::uint8_t u8() {
    FUZZ_CHECK(at_ < m_.size(), std::string_view("message ends early"));
    return m_[at_++];
  }
  // The high byte is read in its own statement because the two operands of `|` are unsequenced.
  // That fixes big-endian order: bytes 0x84 0x00 give 0x8400.
  std::uint16_t u16() {
    const std::uint16_t hi = u8();
    return static_cast<std::uint16_t>(hi << 8 | u8());
  }
  std::uint32_t u32() {
    const std::uint32_t hi = u16();
    return hi << 16 | u16();
  }
  // Compares the bytes left with n rather than adding n to the cursor. The cursor never passes the
  // size, so the subtraction cannot wrap.
  std::string bytes(std::size_t n) {
    FUZZ_CHECK(m_.size() - at_ >= n, std::string_view("field runs past the message"));
    std::string out(reinterpret_cast<const char*>(m_.data() + at_), n);
    at_ += n;
    return out;
  }
  // The wire length starts at 1 for the closing zero byte, and each label adds its length byte
  // plus its text. For example, "_corvos._udp.local" is 8 + 5 + 6 + 1 = 20 bytes. A length byte
  // with either top bit set (a pointer, or a reserved type) fails.
  Name name() {
    Name labels;
    std::size_t wire_length = 1;
    for (;;) {
      const std::uint8_t length = u8();
      if (length == 0) break;
      FUZZ_CHECK((length & 0xC0) == 0, std::string_view("compression pointer or bad label type"));
      FUZZ_CHECK(length <= 63, std::string_view("label above 63"));
      labels.push_back(bytes(length));
      FUZZ_CHECK(good_label(labels.back()), labels.back());
      wire_length += 1 + length;
    }
    FUZZ_CHECK(wire_length <= 255, std::string_view("name above 255 bytes"));
    return labels;
  }

 private:
  // This is only a reference, so the Bytes must outlive the Reader; in the entry point, `message`
  // is declared before `r`.
  const Bytes& m_;
  std::size_t at_ = 0;
};

// The data bounds let the caller parse the record data itself and then confirm that the cursor
// stopped exactly at `data_end`.
struct Record {
  Name name;
  std::uint16_t type, cls;
  std::uint32_t ttl;
  std::size_t data_start, data_end;
};

// Leaves the cursor at the start of the record data. Every record must carry TTL 120.
Record read_record(Reader& r) {
  Record rec;
  rec.name = r.name();
  rec.type = r.u16();
  rec.cls = r.u16();
  rec.ttl = r.u32();
  const std::uint16_t length = r.u16();
  rec.data_start = r.at();
  rec.data_end = rec.data_start + length;
  FUZZ_CHECK(rec.ttl == 120, std::string_view("TTL"));
  return rec;
}

// Catches an RDLENGTH that is larger or smaller than the data actually written.
void expect_data_end(const Reader& r, const Record& rec) {
  FUZZ_CHECK(r.at() == rec.data_end, std::string_view("RDLENGTH does not match the data"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const IdentityInput input = identity_input(as_text(data, size));
  const DeviceIdentity& id = input.identity;
  // An absent or non-decimal number gives 8080. The cast keeps the low 16 bits, so 65537 becomes
  // port 1.
  const std::uint16_t port =
      static_cast<std::uint16_t>(decimal<std::uint64_t>(input.number).value_or(8080));

  const Bytes message = build_mdns_announcement(id, port);
  Reader r(message);

  in_addr address{};
  const bool quad = id.ip.find('\0') == std::string::npos &&
                    inet_pton(AF_INET, id.ip.c_str(), &address) == 1 && address.s_addr != 0;

  // The flags 0x8400 mark the message as an authoritative response. The answer count is 4 with the
  // A record and 3 without it.
  FUZZ_CHECK(r.u16() == 0, std::string_view("ID"));
  FUZZ_CHECK(r.u16() == 0x8400, std::string_view("flags"));
  FUZZ_CHECK(r.u16() == 0, std::string_view("QDCOUNT"));
  const std::uint16_t answers = r.u16();
  FUZZ_CHECK(answers == (quad ? 4 : 3), id.ip);
  FUZZ_CHECK(r.u16() == 0, std::string_view("NSCOUNT"));
  FUZZ_CHECK(r.u16() == 0, std::string_view("ARCOUNT"));

  // The expected names use the same sanitize_dns_label as the builder; the label's form is checked
  // separately by good_label inside Reader::name.
  const std::string label = sanitize_dns_label(id.hostname);
  const Name service{"_corvos", "_udp", "local"};
  const Name instance{label, "_corvos", "_udp", "local"};
  const Name host{label, "local"};

  // PTR uses plain class IN (1), while the later records use 0x8001, which is IN with the mDNS
  // cache-flush bit set.
  Record rec = read_record(r);
  FUZZ_CHECK(rec.name == service && rec.type == 12 && rec.cls == 0x0001, std::string_view("PTR"));
  FUZZ_CHECK(r.name() == instance, id.hostname);
  expect_data_end(r, rec);

  rec = read_record(r);
  FUZZ_CHECK(rec.name == instance && rec.type == 33 && rec.cls == 0x8001, std::string_view("SRV"));
  FUZZ_CHECK(r.u16() == 0 && r.u16() == 0, std::string_view("SRV priority and weight"));
  FUZZ_CHECK(r.u16() == port, std::string_view("SRV port"));
  FUZZ_CHECK(r.name() == host, id.hostname);
  expect_data_end(r, rec);

  rec = read_record(r);
  FUZZ_CHECK(rec.name == instance && rec.type == 16 && rec.cls == 0x8001, std::string_view("TXT"));
  // Each string is one length byte followed by its text, cut to 255 bytes. A 300-byte model gives
  // a 306-byte text, of which the first 255 bytes are sent.
  const std::string texts[] = {
      "model=" + id.model,       "platform=" + id.platform,           "ip=" + id.ip,
      "mac=" + id.mac,           "api_port=" + std::to_string(port),  "corvd=" + id.corvd_status,
  };
  for (const std::string& text : texts) {
    const std::uint8_t length = r.u8();
    FUZZ_CHECK(length == std::min<std::size_t>(text.size(), 255), text);
    FUZZ_CHECK(r.bytes(length) == text.substr(0, length), text);
  }
  expect_data_end(r, rec);

  if (quad) {
    rec = read_record(r);
    FUZZ_CHECK(rec.name == host && rec.type == 1 && rec.cls == 0x8001, std::string_view("A"));
    std::uint8_t want[4];
    std::memcpy(want, &address.s_addr, 4);
    for (std::uint8_t byte : want) FUZZ_CHECK(r.u8() == byte, id.ip);
    expect_data_end(r, rec);
  }
  // Nothing may follow the last record.
  FUZZ_CHECK(r.done(), std::string_view("bytes after the last record"));
  return 0;
}
