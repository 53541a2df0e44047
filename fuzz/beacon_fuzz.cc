// The JSON beacon, read back by a strict JSON reader of its own (RFC 8259,
// with no white space allowed between tokens, as the beacon is compact):
// exactly the ten members in byte order of their keys, strings that read
// back to the snapshot's texts byte for byte, "ts" as the clock's whole
// seconds (0 before the epoch) and "uptime_s" as the uptime or null. No
// character is escaped but the quote, the backslash and the control bytes.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "discovery/beacon.h"
#include "fuzz_support.h"
#include "identity_input.h"

using namespace corvos;
using namespace corvos::fuzz;

namespace {

class FixedWallClock final : public Clock {
 public:
  explicit FixedWallClock(WallTime t) : t_(t) {}
  Instant now() const override { return Instant{}; }
  WallTime wall_now() const override { return t_; }
  void sleep_for(std::chrono::nanoseconds) override {}

 private:
  WallTime t_;
};

struct Value {
  enum Kind { STRING, NUMBER, NULL_ } kind;
  std::string text;  // STRING: the decoded bytes
  std::uint64_t number = 0;
};

class JsonReader {
 public:
  explicit JsonReader(std::string_view doc) : s_(doc) {}

  std::vector<std::pair<std::string, Value>> object() {
    std::vector<std::pair<std::string, Value>> members;
    expect('{');
    if (peek() == '}') {
      ++at_;
    } else {
      for (;;) {
        std::string key = string();
        expect(':');
        members.emplace_back(std::move(key), value());
        const char c = next();
        if (c == '}') break;
        FUZZ_CHECK(c == ',', s_.substr(at_ - 1));
      }
    }
    FUZZ_CHECK(at_ == s_.size(), std::string_view("bytes after the object"));
    return members;
  }

 private:
  char peek() const {
    FUZZ_CHECK(at_ < s_.size(), std::string_view("document ends early"));
    return s_[at_];
  }
  char next() {
    const char c = peek();
    ++at_;
    return c;
  }
  void expect(char c) { FUZZ_CHECK(next() == c, s_.substr(at_ - 1)); }

  Value value() {
    const char c = peek();
    if (c == '"') return {Value::STRING, string()};
    if (c == 'n') {
      FUZZ_CHECK(s_.substr(at_, 4) == "null", s_.substr(at_));
      at_ += 4;
      return {Value::NULL_, {}};
    }
    return {Value::NUMBER, {}, number()};
  }

  // An unsigned integer in JSON's number grammar: no sign, no leading zero,
  // no fraction or exponent (the beacon writes none), at most 2^64 - 1.
  std::uint64_t number() {
    const std::size_t start = at_;
    while (at_ < s_.size() && s_[at_] >= '0' && s_[at_] <= '9') ++at_;
    const std::string_view digits = s_.substr(start, at_ - start);
    FUZZ_CHECK(!digits.empty(), s_.substr(start));
    FUZZ_CHECK(digits == "0" || digits.front() != '0', digits);
    const std::optional<std::uint64_t> v = decimal<std::uint64_t>(digits);
    FUZZ_CHECK(v.has_value(), digits);
    return *v;
  }

  unsigned hex4() {
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = next();
      unsigned d;
      if (c >= '0' && c <= '9') {
        d = static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        d = static_cast<unsigned>(c - 'a' + 10);
      } else {
        fail("\\u escape without four lower-case hex digits", s_.substr(at_ - 1));
      }
      v = v << 4 | d;
    }
    return v;
  }

  // The decoded bytes of a string token. Only the escapes the beacon may
  // write are accepted: \" \\ \b \t \n \f \r and \u00XX for the other
  // control bytes.
  std::string string() {
    expect('"');
    std::string out;
    for (;;) {
      const auto c = static_cast<unsigned char>(next());
      if (c == '"') return out;
      FUZZ_CHECK(c >= 0x20, std::string_view("raw control byte in a string"));
      if (c != '\\') {
        out.push_back(static_cast<char>(c));
        continue;
      }
      const char e = next();
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case 'b': out.push_back('\b'); break;
        case 't': out.push_back('\t'); break;
        case 'n': out.push_back('\n'); break;
        case 'f': out.push_back('\f'); break;
        case 'r': out.push_back('\r'); break;
        case 'u': {
          const unsigned cp = hex4();
          FUZZ_CHECK(cp < 0x20 && cp != '\b' && cp != '\t' && cp != '\n' && cp != '\f' && cp != '\r',
                     s_.substr(at_ - 6, 6));
          out.push_back(static_cast<char>(cp));
          break;
        }
        default:
          fail("escape the beacon never writes", s_.substr(at_ - 2, 2));
      }
    }
  }

  std::string_view s_;
  std::size_t at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const IdentityInput input = identity_input(as_text(data, size));
  const DeviceIdentity& id = input.identity;

  // Wall-clock seconds, kept inside the ±292 years a nanosecond clock holds,
  // with a sub-second part taken from the input's length.
  const std::int64_t seconds = decimal<std::int64_t>(input.number).value_or(1767225600) % 9'000'000'000;
  const auto sub = std::chrono::nanoseconds(static_cast<std::int64_t>(size * 7919 % 1'000'000'000));
  const FixedWallClock clock(Clock::WallTime{} + std::chrono::seconds(seconds) + sub);
  const std::uint64_t want_ts = seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);

  const std::string doc = render_beacon(id, clock);
  const auto members = JsonReader(doc).object();

  // A JSON text is UTF-8; the beacon is, exactly when its inputs are.
  const bool texts_valid = valid_utf8(id.hostname) && valid_utf8(id.model) &&
                           valid_utf8(id.platform) && valid_utf8(id.ip) && valid_utf8(id.mac) &&
                           valid_utf8(id.corvd_status);
  FUZZ_CHECK(valid_utf8(doc) == texts_valid, doc);

  const std::pair<std::string_view, const std::string*> strings[] = {
      {"corvd_status", &id.corvd_status}, {"firmware", nullptr},    {"hostname", &id.hostname},
      {"ip", &id.ip},                     {"mac", &id.mac},         {"model", &id.model},
      {"platform", &id.platform},         {"service", nullptr},
  };
  FUZZ_CHECK(members.size() == 10, doc);
  for (std::size_t i = 0; i < 8; ++i) {
    const auto& [key, value] = members[i];
    FUZZ_CHECK(key == strings[i].first && value.kind == Value::STRING, key);
    const std::string_view want = strings[i].second ? std::string_view(*strings[i].second)
                                  : i == 1          ? std::string_view("CORV_OS")
                                                    : std::string_view("corvos-discovery");
    FUZZ_CHECK(value.text == want, value.text);
  }
  FUZZ_CHECK(members[8].first == "ts" && members[8].second.kind == Value::NUMBER, doc);
  FUZZ_CHECK(members[8].second.number == want_ts, doc);
  FUZZ_CHECK(members[9].first == "uptime_s", doc);
  if (id.uptime_s) {
    FUZZ_CHECK(members[9].second.kind == Value::NUMBER && members[9].second.number == *id.uptime_s,
               doc);
  } else {
    FUZZ_CHECK(members[9].second.kind == Value::NULL_, doc);
  }
  return 0;
}
