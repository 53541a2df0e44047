#include "identity/sources.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fixture_root.h"
#include "identity/device_identity.h"

namespace corvos {
namespace {

using namespace std::literals;
using corvos::testing::FixtureRoot;

constexpr std::nullopt_t NOTHING = std::nullopt;

TEST(TrimmedText, NulsThenWhiteSpace) {
  struct Case {
    std::string_view bytes;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {" am2-s19j \n"sv, "am2-s19j"},
      {"caf\xC3\xA9\n"sv, "caf\xC3\xA9"},
      {"\xE3\x80\x80x y\xC2\xA0\xE2\x80\xA8"sv, "x y"},
      // The NUL pass runs once, before the white-space pass.
      {"x\0\n"sv, "x\0"s},
      {"x \0"sv, "x"},
      {"\0\0 s19j\n\0"sv, "s19j"},
      {"\0 x \n"sv, "x"},
      // Nothing left: empty, blank only, NUL only, NULs around blanks.
      {""sv, NOTHING},
      {" \t\r\n"sv, NOTHING},
      {"\0\0\0"sv, NOTHING},
      {"\0 \n\0"sv, NOTHING},
      // Not UTF-8, even around an otherwise good value.
      {"am2-s19j\xFF\n"sv, NOTHING},
      {"\xC0\xAF"sv, NOTHING},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.bytes)));
    EXPECT_EQ(c.want, trimmed_text(c.bytes));
  }
}

TEST(ReadTrimmedText, ReadsWholeFilesAndFailsQuietly) {
  FixtureRoot root;
  // Longer than one read, with the value at the far end.
  root.write("long", std::string(10000, ' ') + "tail\n");
  root.write("bad", "\xFF\xFE");
  root.mkdir("dir");
  EXPECT_EQ("tail", read_trimmed_text(root.path() / "long"));
  EXPECT_EQ(NOTHING, read_trimmed_text(root.path() / "bad"));
  EXPECT_EQ(NOTHING, read_trimmed_text(root.path() / "dir"));
  EXPECT_EQ(NOTHING, read_trimmed_text(root.path() / "missing"));
}

TEST(ConfigValue, LineRules) {
  struct Case {
    std::string_view content;
    std::string_view key;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"target = \"am2-s19j\"\n", "target", "am2-s19j"},
      // Any section, a last line without a line end.
      {"[miner]\nfan = 3\n[board]\ntarget=am3-bb", "target", "am3-bb"},
      // The key is trimmed and compared case-sensitively, as a whole.
      {" \tmodel\t= s9\r\n", "model", "s9"},
      {"Model = s9\nmodel_name = s21\n", "model", NOTHING},
      // A matching line without "=" ends the search.
      {"model\nmodel = s9\n", "model", NOTHING},
      {"model = s19\nmodel\n", "model", "s19"},
      // Empty values, quoted or not, are passed over; a later line wins.
      {"model = \"\"\nmodel =\nmodel = \"s19jpro\"\n", "model", "s19jpro"},
      // Quotes go only at the ends, all of them; blanks inside quotes stay.
      {"model = \"\"s9\"\" \n", "model", "s9"},
      {"model = \"  \"\n", "model", "  "},
      {"model = \" s9 \"x\n", "model", " s9 \"x"},
      // Nothing else of the syntax is known.
      {"# model = s9\n", "model", NOTHING},
      {"model = s9 # the board\n", "model", "s9 # the board"},
      {"model = 's9'\n", "model", "'s9'"},
      {"model = a=b\n", "model", "a=b"},
      // A CR goes with its LF; a lone CR at the end is white space anyway.
      {"model = s9\r", "model", "s9"},
      {"", "model", NOTHING},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    EXPECT_EQ(c.want, config_value_in(c.content, c.key));
  }
}

TEST(ConfigValue, ReadsTheFileUnderTheRoot) {
  FixtureRoot root;
  EXPECT_EQ(NOTHING, read_config_value("model", root.path()));
  root.write("etc/corvd.toml", "model = s9\n");
  EXPECT_EQ("s9", read_config_value("model", root.path()));
  // Text that is not UTF-8 anywhere in the file yields nothing.
  root.write("etc/corvd.toml", "model = s9\nnote = \xFF\n");
  EXPECT_EQ(NOTHING, read_config_value("model", root.path()));
}

TEST(Uptime, FirstPieceAsDecimalNumber) {
  constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> want;
  };
  const Case cases[] = {
      {"86.75 160.20", 86},
      {"0.5 0.9", 0},
      {"12345", 12345},
      {"7\xE3\x80\x80" "9", 7},
      {"+7.9", 7},
      {"5.", 5},
      {".5", 0},
      {"1e3", 1000},
      {"2.5E+1", 25},
      {"-5.5", 0},
      // Special values, in any case and with a sign.
      {"inf", MAX},
      {"+Infinity", MAX},
      {"-INF", 0},
      {"NaN", 0},
      {"-nan", 0},
      // Out of the range of a double, or of 64 bits.
      {"1e400", MAX},
      {"0.0000001e400", MAX},
      {"1e-400", 0},
      {"18446744073709551615", MAX},
      {"18446744073709549568", 18446744073709549568u},
      // Not a number: the first piece decides, whatever follows.
      {"abc 12.5", NOTHING},
      {"0x10 1", NOTHING},
      {"nan(1)", NOTHING},
      {"infin", NOTHING},
      {"1e", NOTHING},
      {".", NOTHING},
      {"+-1", NOTHING},
      {"12abc", NOTHING},
      {"1,5", NOTHING},
      {"", NOTHING},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.want, parse_uptime(c.text));
  }
}

// Past the range of a double, overflow or underflow depends on the exponent
// against the digits' own order of magnitude, however long either is.
TEST(Uptime, LongMantissaAgainstALongExponent) {
  constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
  const std::string zeros(5'000'000, '0');
  // 10^(10000000 - 5000001): far beyond 64 bits.
  EXPECT_EQ(MAX, parse_uptime("0." + zeros + "1e10000000"));
  // 10^(5000001 - 10000000): far below 1.
  EXPECT_EQ(0u, parse_uptime("1" + zeros + "e-10000000"));
}

TEST(CorvdStatus, ExactCommInAProcessDirectory) {
  FixtureRoot root;
  const std::string proc = (root.path() / "proc").native();
  EXPECT_FALSE(corvd_running(proc));  // no listing at all

  root.write("proc/1/comm", "init\n");
  root.write("proc/2/comm", "corvd-helper\n");
  root.write("proc/3/comm", "Corvd\n");
  root.write("proc/4/comm", "xcorvd\n");
  root.write("proc/corvd/comm", "corvd\n");    // not a process directory
  root.write("proc/12a/comm", "corvd\n");      // nor this
  root.write("proc/\xFF" "1/comm", "corvd\n");  // nor a name that is not UTF-8
  root.write("proc/5", "corvd\n");              // a file, not a directory
  root.mkdir("proc/6/comm");                    // unreadable comm
  root.write("proc/7/comm", "corvd\xFF\n");     // not UTF-8
  EXPECT_FALSE(corvd_running(proc));

  root.write("proc/8/comm", " corvd\n");  // trimmed like any text file
  EXPECT_TRUE(corvd_running(proc));
}

// The interfaces of the fixture in the order the directory lists them.
std::vector<std::string> listing_order(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
  return names;
}

TEST(ListedMac, FirstQualifyingInterfaceInListingOrder) {
  FixtureRoot root;
  const std::string net = (root.path() / "sys/class/net").native();
  EXPECT_EQ(NOTHING, first_listed_mac(net));

  root.write("sys/class/net/lo/address", "00:00:00:00:00:01\n");
  root.write("sys/class/net/short0/address", "aa:bb:cc:dd:ee:f\n");  // 16 bytes
  root.mkdir("sys/class/net/noaddr0");
  root.write("sys/class/net/\xFF" "bad/address", "ff:ff:ff:ff:ff:ff\n");
  EXPECT_EQ(NOTHING, first_listed_mac(net));

  // Of several qualifying interfaces, the first one listed wins, whatever
  // its name sorts as.
  const std::vector<std::string> names = {"wlan0", "eth1", "usb0", "br-lan", "enp1s0", "zz9"};
  for (std::size_t i = 0; i < names.size(); ++i)
    root.write("sys/class/net/" + names[i] + "/address", "02:00:00:00:00:0" + std::to_string(i) + "\n");
  std::optional<std::string> want;
  for (const std::string& name : listing_order(net)) {
    for (std::size_t i = 0; i < names.size() && !want; ++i)
      if (names[i] == name) want = "02:00:00:00:00:0" + std::to_string(i);
  }
  ASSERT_TRUE(want);
  EXPECT_EQ(want, first_listed_mac(net));
}

// Only six colon-separated pairs of hex digits count: a tunnel's long
// address, a text of the right length and an InfiniBand address do not.
TEST(ListedMac, OnlyAMacCounts) {
  for (const char* address : {"not-a-mac-address\n", "00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00\n",
                              "aa:bb:cc:dd:ee:ff:00", "aa-bb-cc-dd-ee-ff", "aa:bb:cc:dd:ee:fg", "aa:bb:cc:dd:ee:f"}) {
    SCOPED_TRACE(address);
    FixtureRoot root;
    root.write("sys/class/net/tun0/address", address);
    EXPECT_EQ(NOTHING, first_listed_mac((root.path() / "sys/class/net").native()));
    root.write("sys/class/net/tun1/address", "aa:bb:cc:dd:ee:0f\n");
    EXPECT_EQ("AA:BB:CC:DD:EE:0F", first_listed_mac((root.path() / "sys/class/net").native()));
  }
}

}  // namespace
}  // namespace corvos
