/*
 * Tests the corvos_find writers by building Machine values by hand and comparing each writer's
 * exact output against expected text. The writers covered are terminal escaping and column widths,
 * the fitted table, JSON lines, CSV rows and watch-event lines. The fixtures are machines(),
 * board(), long_farm() and hostile_farm(), and they share the fixed time T0, so every timestamp in
 * JSON and CSV can be written out literally. Table tests strip colour codes with visible() and
 * split rows with lines_of(), then check that no visible line is wider than the terminal width
 * asked for.
 */
#include "bin/corvos_find/writers.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <tuple>

#include "bin/corvos_find/terminal_text.h"

namespace corvos::find {
namespace {

using namespace std::chrono_literals;

// 2025-03-01T08:15:30Z
const WallTime T0 = WallTime{} + std::chrono::seconds(1740816930);

// ORs each channel's value into one byte. An empty list gives 0, and naming a channel twice
// changes nothing.
std::uint8_t bits(std::initializer_list<Channel> channels) {
  std::uint8_t b = 0;
  // The cast back is needed because `|` on two uint8_t values yields an int.
  for (Channel c : channels) b = static_cast<std::uint8_t>(b | static_cast<std::uint8_t>(c));
  return b;
}

// Three machines, already in IP order: a well-behaved board, one whose host
// name tries to clear the screen and retitle the terminal, and one whose
// texts aim at spreadsheets and hold bytes that are not UTF-8.
std::vector<Machine> machines() {
  // Every field is set. 3725 s is 1 h 2 m 5 s, which the table shows as "1h2m".
  Machine a;
  a.ip = "192.0.2.9";
  a.mac = "02:AB:CD:EF:00:01";
  a.model = "Antminer S19j Pro";
  a.hostname = "corvos";
  a.platform = "am3-bb";
  a.corvd_status = "alive";
  a.uptime_s = 3725;
  a.api_port = 8080;
  a.first_seen = T0;
  a.last_seen = T0 + 2s;
  a.channels = bits({Channel::reply, Channel::beacon, Channel::mdns});

  // No platform, uptime or API port is set, so these show as "-" in the table, null in JSON and
  // empty cells in CSV.
  Machine b;
  b.ip = "192.0.2.10";
  b.mac = "02:AB:CD:EF:00:02";
  b.model = "Antminer S9";
  b.hostname = "\x1b[2Jevil\x1b]0;pwned\x07";
  b.corvd_status = "dead";
  b.first_seen = T0;
  b.last_seen = T0;
  b.channels = bits({Channel::report});

  // The lowercase MAC is kept as given. The model starts with '=' and the platform with '-', which
  // CSV neutralises; the hostname holds a comma, which forces CSV quoting.
  Machine c;
  c.ip = "192.0.2.100";
  c.mac = "02:ab:cd:ef:00:03";
  c.model = "=HYPERLINK(\"http://x\",\"y\")";
  c.hostname = "caf\xc3\xa9,\xff\xfe";
  c.platform = "-1+1";
  // 200000 s is 2 days, 7 h and 2000 s, shown as "2d7h".
  c.uptime_s = 200000;
  c.first_seen = T0 + 1s;
  c.last_seen = T0 + 1s;
  c.channels = bits({Channel::mdns});
  return {a, b, c};
}

// What the operator sees of a table: the text without colour codes.
std::string visible(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1b') {
      i = text.find('m', i);
      continue;
    }
    out += text[i];
  }
  return out;
}

// Each input holds something a terminal could act on, or printable text that must survive as it
// is.
TEST(EscapeText, NothingATerminalActsOnGetsThrough) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"rig-07 Zürich 矿机", "rig-07 Zürich 矿机"},
      {"\x1b[2J\x1b[H", "\\e[2J\\e[H"},                                 // clear screen, cursor home
      {"\x1b]0;pwned\x07", "\\e]0;pwned\\x07"},                          // OSC window title, BEL
      {"\x1b]2;t\x1b\\", "\\e]2;t\\e\\\\"},                              // OSC ended by ST
      {"\xc2\x9b" "31m", "\\u{009B}31m"},                                // C1 CSI
      {"a\tb\nc\rd\x7f", "a\\tb\\nc\\rd\\x7f"},
      {"\xff\xfe ok \xe2\x82", "\\xff\\xfe ok \\xe2\\x82"},              // invalid and truncated UTF-8
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},                               // a surrogate
      {"\xc0\xaf", "\\xc0\\xaf"},                                        // overlong "/"
      {"abc\xe2\x80\xae" "cba", "abc\\u{202E}cba"},                      // right-to-left override
      {"\u061C\u200E\u200F\u2066x\u2069", "\\u{061C}\\u{200E}\\u{200F}\\u{2066}x\\u{2069}"},  // ALM, LRM, RLM, isolates
      {"rig\u200B01\uFEFF", "rig\\u{200B}01\\u{FEFF}"},                    // zero-width space, BOM
      {"\U0001F468\u200D\U0001F4BB", "\U0001F468\\u{200D}\U0001F4BB"},  // an emoji sequence's joiner
      {"\U000E0041\u00AD\u0600", "\\u{E0041}\u00AD\u0600"},                // a tag; soft hyphen, a number sign stay
      {"C:\\x41", "C:\\\\x41"},                                          // a backslash cannot forge an escape
      {std::string_view("a\0b", 3), "a\\x00b"},
  };
  for (const Case& c : cases) {
    // Labels a failure with the escaped expected form, so the report does not echo raw control
    // bytes.
    SCOPED_TRACE(c.want);
    EXPECT_EQ(escape_text(c.in), c.want);
  }
}

// Width is counted in terminal columns: wide CJK and emoji take 2, combining marks and zero-width
// format characters take 0, and a stray byte takes 1.
TEST(EscapeText, WidthsAndCutsCountColumnsNotBytes) {
  EXPECT_EQ(display_width("abc"), 3u);
  EXPECT_EQ(display_width("Zürich"), 6u);
  EXPECT_EQ(display_width("矿机"), 4u);
  EXPECT_EQ(display_width("e\xcc\x81"), 1u);  // e and a combining acute
  struct Case {
    std::string_view text;
    std::size_t width;
  };
  const Case cases[] = {
      {"\U0001F680", 2},           // rocket: an emoji shown as a picture
      {"rig-\U0001F680-01", 9},
      {"\u231A\u2614", 4},          // watch, umbrella: wide since Unicode 9
      {"\u2764", 1},                // heavy heart: text by default
      {"\uFF21\uFF22", 4},          // fullwidth A B
      {"\uAC00", 2},                // a Hangul syllable
      {"\u1100\u1161\u11A8", 2},    // the same from conjoining jamo
      {"\U00020000\U0003134A", 4},  // CJK extensions B and G
      {"x\u200B\u200Dy\uFEFF", 2},  // zero-width space, joiner, BOM
      {"\u061C\u202E\u202C", 0},    // ALM, RLO, PDF
      {"\u0915\u094D", 1},          // Devanagari KA and virama
      {"\u20DD\uFE0F", 0},          // enclosing circle, variation selector 16
      {"\u00AD\u00E9", 2},          // the soft hyphen is drawn
      {"\xff", 1},                  // a byte that is not UTF-8
  };

  for (const Case& c : cases) EXPECT_EQ(display_width(c.text), c.width) << c.text;
  // Two rockets take 4 columns; with a limit of 3 only the first fits, leaving 2.
  EXPECT_EQ(cut_to_width("\U0001F680\U0001F680", 3), "\U0001F680");
  EXPECT_EQ(cut_to_width("e\xcc\x81x", 1), "e\xcc\x81");  // the mark goes with its letter
  // "Zü" is 2 columns although it is 3 bytes.
  EXPECT_EQ(cut_to_width("Zürich", 2), "Zü");
  EXPECT_EQ(cut_to_width("矿机x", 3), "矿");  // never half a wide character
  EXPECT_EQ(cut_to_width("abc", 10), "abc");
}

// With no width limit, each column is as wide as its widest cell measured after escaping, plus a
// two-space gap, and the last column is not padded. For example, b's escaped hostname is 23
// columns, so "corvos" is followed by 19 spaces.
TEST(Table, ColumnsFitTheirContentAndHostileTextIsEscaped) {
  const std::string want =
      "IP           MAC                MODEL                       HOSTNAME                 PLATFORM  CORVD  UPTIME  API   HEARD\n"
      "192.0.2.9    02:AB:CD:EF:00:01  Antminer S19j Pro           corvos                   am3-bb    alive  1h2m    8080  reply,beacon,mdns\n"
      "192.0.2.10   02:AB:CD:EF:00:02  Antminer S9                 \\e[2Jevil\\e]0;pwned\\x07  -         dead   -       -     report\n"
      "192.0.2.100  02:ab:cd:ef:00:03  =HYPERLINK(\"http://x\",\"y\")  café,\\xff\\xfe            -1+1      -      2d7h    -     mdns\n";
  // TableStyle's fields, as used across these tests, are width limit, colour flag and column list;
  // all are left at their defaults here.
  EXPECT_EQ(format_table(machines(), TableStyle{}).text, want);
}

// The codes close right after the corvd value, so the padding that follows is uncoloured and the
// columns stay aligned.
TEST(Table, ColourOnlyMarksCorvdAndTheHeader) {
  const std::string plain = format_table(machines(), TableStyle{}).text;
  const std::string coloured = format_table(machines(), TableStyle{std::nullopt, true, std::nullopt}).text;
  EXPECT_EQ(plain.find('\x1b'), std::string::npos);
  EXPECT_NE(coloured.find("\x1b[32malive\x1b[0m  1h2m"), std::string::npos);
  EXPECT_NE(coloured.find("\x1b[31mdead\x1b[0m   -"), std::string::npos);
  // Without the codes it is the plain table.
  EXPECT_EQ(visible(coloured), plain);
}

// getline drops the empty piece after the final '\n', so a table gives one entry per row plus one
// for the header.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Platform is fixed to am3-bb, all four channels are heard, and first_seen equals last_seen.
Machine board(std::string ip, std::string mac, std::string model, std::string host, std::string corvd,
              std::uint64_t uptime, std::uint16_t api) {
  Machine m;
  m.ip = std::move(ip);
  m.mac = std::move(mac);
  m.model = std::move(model);
  m.hostname = std::move(host);
  m.platform = "am3-bb";
  m.corvd_status = std::move(corvd);
  m.uptime_s = uptime;
  m.api_port = api;
  m.first_seen = m.last_seen = T0;
  m.channels = bits({Channel::reply, Channel::report, Channel::beacon, Channel::mdns});
  return m;
}

// Six boards with every column known and long model and host names: about
// 140 columns wide.
std::vector<Machine> long_farm() {
  return {
      board("192.0.2.11", "02:F1:00:00:00:11", "Antminer S19j Pro+ Hydro", "rig-0011.hall-b", "alive", 3725, 8080),
      board("192.0.2.12", "02:F1:00:00:00:12", "Antminer S21 XP Immersion", "rig-0012.hall-b", "dead", 200000, 4028),
      board("192.0.2.13", "02:F1:00:00:00:13", "Antminer L7 (9500Mh)", "rig-0013.hall-b", "alive", 59, 8080),
      board("192.0.2.14", "02:F1:00:00:00:14", "Antminer KS5 Pro", "rig-0014.hall-b", "alive", 90000, 8080),
      board("192.0.2.100", "02:F1:00:00:01:00", "Antminer S19 XP Hydro 3U", "rig-0100.hall-b", "alive", 61, 8080),
      board("192.0.2.101", "02:F1:00:00:01:01", "Antminer T21", "rig-0101.hall-b", "dead", 7200, 8080),
  };
}

// Texts from forged datagrams: wide characters and emoji, bidirectional
// controls (ALM, RLO) and a zero-width space, a model far longer than any,
// and a 90-character corvd state.
std::vector<Machine> hostile_farm() {
  return {
      board("192.0.2.11", "02:F1:00:00:00:11", "Antminer S19j Pro+ Hydro", "rig-0011.hall-b", "alive", 3725, 8080),
      board("192.0.2.12", "02:F1:00:00:00:12", "矿机 Antminer S19 Pro", "rig-\U0001F680-0012", "alive", 120, 8080),
      board("192.0.2.13", "02:F1:00:00:00:13", "Antminer L7", "rig\u061C\u202E3100-gir", "dead", 59, 8080),
      board("192.0.2.14", "02:F1:00:00:00:14", "Antminer KS5 Pro", "rig-00\u200B14", "alive", 90000, 8080),
      board("192.0.2.66", "02:66:66:66:66:66",
            "Antminer S19j Pro " + std::string(120, 'X'), "rig-0066.hall-b", "alive " + std::string(84, 'Z'), 5,
            8080),
  };
}

// The same fixture on an 80-, 100- and 160-column terminal, and uncut.
TEST(Table, LongValuesFitByLeavingOutThenCutting) {
  // left_out lists the columns dropped to fit, in the order they were dropped.
  struct Case {
    std::vector<Machine> machines;
    std::size_t width;
    std::string want;
    std::vector<Column> left_out;
  };
  // In the 80-column long_farm case the widths are IP 13, MAC 19, MODEL 26 (24 plus gap), HOSTNAME
  // 17 and CORVD 5, which add up to exactly 80. At 100 the kept columns need 95, and adding
  // PLATFORM would need 105, so it goes.
  const std::vector<Case> cases = {
      {long_farm(),
       160,
       "IP           MAC                MODEL                      HOSTNAME         PLATFORM  CORVD  UPTIME  API   HEARD\n"
       "192.0.2.11   02:F1:00:00:00:11  Antminer S19j Pro+ Hydro   rig-0011.hall-b  am3-bb    alive  1h2m    8080  reply,report,beacon,mdns\n"
       "192.0.2.12   02:F1:00:00:00:12  Antminer S21 XP Immersion  rig-0012.hall-b  am3-bb    dead   2d7h    4028  reply,report,beacon,mdns\n"
       "192.0.2.13   02:F1:00:00:00:13  Antminer L7 (9500Mh)       rig-0013.hall-b  am3-bb    alive  59s     8080  reply,report,beacon,mdns\n"
       "192.0.2.14   02:F1:00:00:00:14  Antminer KS5 Pro           rig-0014.hall-b  am3-bb    alive  1d1h    8080  reply,report,beacon,mdns\n"
       "192.0.2.100  02:F1:00:00:01:00  Antminer S19 XP Hydro 3U   rig-0100.hall-b  am3-bb    alive  1m1s    8080  reply,report,beacon,mdns\n"
       "192.0.2.101  02:F1:00:00:01:01  Antminer T21               rig-0101.hall-b  am3-bb    dead   2h0m    8080  reply,report,beacon,mdns\n",
       {}},
      {long_farm(),
       100,
       "IP           MAC                MODEL                      HOSTNAME         CORVD  UPTIME  API\n"
       "192.0.2.11   02:F1:00:00:00:11  Antminer S19j Pro+ Hydro   rig-0011.hall-b  alive  1h2m    8080\n"
       "192.0.2.12   02:F1:00:00:00:12  Antminer S21 XP Immersion  rig-0012.hall-b  dead   2d7h    4028\n"
       "192.0.2.13   02:F1:00:00:00:13  Antminer L7 (9500Mh)       rig-0013.hall-b  alive  59s     8080\n"
       "192.0.2.14   02:F1:00:00:00:14  Antminer KS5 Pro           rig-0014.hall-b  alive  1d1h    8080\n"
       "192.0.2.100  02:F1:00:00:01:00  Antminer S19 XP Hydro 3U   rig-0100.hall-b  alive  1m1s    8080\n"
       "192.0.2.101  02:F1:00:00:01:01  Antminer T21               rig-0101.hall-b  dead   2h0m    8080\n",
       {Column::heard, Column::platform}},
      {long_farm(),
       80,
       "IP           MAC                MODEL                     HOSTNAME         CORVD\n"
       "192.0.2.11   02:F1:00:00:00:11  Antminer S19j Pro+ Hydro  rig-0011.hall-b  alive\n"
       "192.0.2.12   02:F1:00:00:00:12  Antminer S21 XP Immersi…  rig-0012.hall-b  dead\n"
       "192.0.2.13   02:F1:00:00:00:13  Antminer L7 (9500Mh)      rig-0013.hall-b  alive\n"
       "192.0.2.14   02:F1:00:00:00:14  Antminer KS5 Pro          rig-0014.hall-b  alive\n"
       "192.0.2.100  02:F1:00:00:01:00  Antminer S19 XP Hydro 3U  rig-0100.hall-b  alive\n"
       "192.0.2.101  02:F1:00:00:01:01  Antminer T21              rig-0101.hall-b  dead\n",
       {Column::heard, Column::platform, Column::api, Column::uptime}},
      {hostile_farm(),
       160,
       "IP          MAC                MODEL                                        HOSTNAME                     PLATFORM  CORVD  UPTIME  API   HEARD\n"
       "192.0.2.11  02:F1:00:00:00:11  Antminer S19j Pro+ Hydro                     rig-0011.hall-b              am3-bb    alive  1h2m    8080  reply,report,beacon,mdns\n"
       "192.0.2.12  02:F1:00:00:00:12  矿机 Antminer S19 Pro                        rig-🚀-0012                  am3-bb    alive  2m0s    8080  reply,report,beacon,mdns\n"
       "192.0.2.13  02:F1:00:00:00:13  Antminer L7                                  rig\\u{061C}\\u{202E}3100-gir  am3-bb    dead   59s     8080  reply,report,beacon,mdns\n"
       "192.0.2.14  02:F1:00:00:00:14  Antminer KS5 Pro                             rig-00\\u{200B}14             am3-bb    alive  1d1h    8080  reply,report,beacon,mdns\n"
       "192.0.2.66  02:66:66:66:66:66  Antminer S19j Pro XXXXXXXXXXXXXXXXXXXXXXXX…  rig-0066.hall-b              am3-bb    aliv…  5s      8080  reply,report,beacon,mdns\n",
       {}},
      {hostile_farm(),
       100,
       "IP          MAC                MODEL                             HOSTNAME                     CORVD\n"
       "192.0.2.11  02:F1:00:00:00:11  Antminer S19j Pro+ Hydro          rig-0011.hall-b              alive\n"
       "192.0.2.12  02:F1:00:00:00:12  矿机 Antminer S19 Pro             rig-🚀-0012                  alive\n"
       "192.0.2.13  02:F1:00:00:00:13  Antminer L7                       rig\\u{061C}\\u{202E}3100-gir  dead\n"
       "192.0.2.14  02:F1:00:00:00:14  Antminer KS5 Pro                  rig-00\\u{200B}14             alive\n"
       "192.0.2.66  02:66:66:66:66:66  Antminer S19j Pro XXXXXXXXXXXXX…  rig-0066.hall-b              aliv…\n",
       {Column::heard, Column::platform, Column::api, Column::uptime}},
      {hostile_farm(),
       80,
       "IP          MAC                MODEL                 HOSTNAME              CORVD\n"
       "192.0.2.11  02:F1:00:00:00:11  Antminer S19j Pro+ …  rig-0011.hall-b       alive\n"
       "192.0.2.12  02:F1:00:00:00:12  矿机 Antminer S19 P…  rig-🚀-0012           alive\n"
       "192.0.2.13  02:F1:00:00:00:13  Antminer L7           rig\\u{061C}\\u{202E}…  dead\n"
       "192.0.2.14  02:F1:00:00:00:14  Antminer KS5 Pro      rig-00\\u{200B}14      alive\n"
       "192.0.2.66  02:66:66:66:66:66  Antminer S19j Pro X…  rig-0066.hall-b       aliv…\n",
       {Column::heard, Column::platform, Column::api, Column::uptime}},
  };

  // Colour is on, so each row is compared after visible() strips the codes, and its width is
  // measured the same way.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    const FormattedTable table = format_table(c.machines, TableStyle{c.width, true, std::nullopt});
    EXPECT_EQ(visible(table.text), c.want) << visible(table.text);
    EXPECT_EQ(table.left_out, c.left_out);
    for (const std::string& line : lines_of(visible(table.text))) EXPECT_LE(display_width(line), c.width) << line;
  }
}

// A forged corvd state is cut to the width of a real one: it does not cost
// the other rows their columns.
TEST(Table, OneOverlongCellDoesNotPushColumnsOut) {
  // Three honest boards, each with a short model and hostname.
  std::vector<Machine> farm;
  for (int i = 1; i <= 3; ++i) {
    farm.push_back(board("192.0.2." + std::to_string(i), "02:F1:00:00:00:0" + std::to_string(i), "Antminer S19",
                         "rig-0" + std::to_string(i), "alive", 3725, 8080));
    farm.back().channels = bits({Channel::reply, Channel::report});
  }
  const std::string honest = format_table(farm, TableStyle{100, false, std::nullopt}).text;
  Machine forged = farm[0];
  forged.ip = "192.0.2.200";
  // 5 + 85 = 90 characters, far wider than any real corvd state.
  forged.corvd_status = "alive" + std::string(85, 'Z');
  farm.push_back(forged);
  const FormattedTable table = format_table(farm, TableStyle{100, false, std::nullopt});
  // Nothing is dropped, because the long state is cut to 5 columns ("aliv…") instead of widening
  // CORVD.
  EXPECT_TRUE(table.left_out.empty());
  const auto rows = lines_of(table.text);
  EXPECT_EQ(rows.front(), "IP           MAC                MODEL         HOSTNAME  PLATFORM  CORVD  UPTIME  API   HEARD");
  EXPECT_EQ(rows.back(),
            "192.0.2.200  02:F1:00:00:00:01  Antminer S19  rig-01    am3-bb    aliv\u2026  1h2m    8080  reply,report");
  // The honest rows are laid out as without it (the addresses aside, one
  // of which is now longer).
  EXPECT_EQ(lines_of(honest)[1].substr(11), rows[1].substr(13));
}

// What the probe alone tells: model, address and MAC. The empty columns take
// no room, and the models stay whole.
TEST(Table, EmptyColumnsTakeNoRoom) {
  // Only what the probe gives is set: no hostname, platform, corvd, uptime or API port.
  std::vector<Machine> farm;
  for (const Machine& full : long_farm()) {
    Machine m;
    m.ip = full.ip;
    m.mac = full.mac;
    m.model = full.model;
    m.channels = bits({Channel::reply, Channel::report});
    farm.push_back(m);
  }
  const FormattedTable table = format_table(farm, TableStyle{80, false, std::nullopt});
  EXPECT_TRUE(table.left_out.empty());
  // HOSTNAME, PLATFORM, UPTIME and API are all empty and vanish without appearing in left_out,
  // while CORVD stays and shows "-". The widths 13+19+27+7 plus a 12-character HEARD give 78, so
  // the models fit whole in 80.
  EXPECT_EQ(table.text,
            "IP           MAC                MODEL                      CORVD  HEARD\n"
            "192.0.2.11   02:F1:00:00:00:11  Antminer S19j Pro+ Hydro   -      reply,report\n"
            "192.0.2.12   02:F1:00:00:00:12  Antminer S21 XP Immersion  -      reply,report\n"
            "192.0.2.13   02:F1:00:00:00:13  Antminer L7 (9500Mh)       -      reply,report\n"
            "192.0.2.14   02:F1:00:00:00:14  Antminer KS5 Pro           -      reply,report\n"
            "192.0.2.100  02:F1:00:00:01:00  Antminer S19 XP Hydro 3U   -      reply,report\n"
            "192.0.2.101  02:F1:00:00:01:01  Antminer T21               -      reply,report\n");
  // Wide enough, the table is the same as uncut.
  EXPECT_EQ(format_table(farm, TableStyle{200, false, std::nullopt}).text, format_table(farm, TableStyle{}).text);
}

// Narrower than readable: MODEL and HOSTNAME are not cut below 12 columns
// but left out, then the lines are cut; no line is ever wider.
TEST(Table, NarrowTerminals) {
  // Each width gives a different mix of dropped columns and cut cells.
  for (std::size_t width : {std::size_t{20}, std::size_t{40}, std::size_t{60}, std::size_t{70}}) {
    SCOPED_TRACE(width);
    const FormattedTable table = format_table(long_farm(), TableStyle{width, true, std::nullopt});
    const auto rows = lines_of(visible(table.text));
    // A header plus six boards: rows are never dropped, only columns.
    ASSERT_EQ(rows.size(), 7u);
    for (const std::string& line : rows) EXPECT_LE(display_width(line), width) << line;
    // When MODEL survives, cutting keeps the start of the text.
    if (rows[0].find("MODEL") != std::string::npos) {
      EXPECT_NE(rows[2].find("Antminer S21"), std::string::npos) << rows[2];
    }
  }
  // At 70 the widths are 13+19+16+17+5 = 70: MODEL is cut to 14 columns ("Antminer S21 …"), which
  // is still above the 12-column floor.
  EXPECT_EQ(lines_of(format_table(long_farm(), TableStyle{70, false, std::nullopt}).text)[2],
            "192.0.2.12   02:F1:00:00:00:12  Antminer S21 \u2026  rig-0012.hall-b  dead");
  const FormattedTable at60 = format_table(long_farm(), TableStyle{60, false, std::nullopt});
  // At 60, MODEL gets 21 columns plus its gap, so 13+19+23+5 = 60, and HOSTNAME is the last column
  // dropped.
  EXPECT_EQ(lines_of(at60.text)[0], "IP           MAC                MODEL                  CORVD");
  EXPECT_EQ(at60.left_out.back(), Column::hostname);
}

// Columns asked for come in the order asked, are never left out (empty or
// not), and are cut only to their readable widths; --wide cuts nothing.
TEST(Table, ColumnsAskedFor) {
  std::vector<Machine> farm = long_farm();
  // An asked column that holds an empty value still shows "-".
  farm[0].platform.reset();
  const std::vector<Column> asked{Column::hostname, Column::ip, Column::heard, Column::model, Column::corvd,
                                  Column::uptime, Column::api};
  const FormattedTable table = format_table(farm, TableStyle{80, false, asked});
  EXPECT_TRUE(table.left_out.empty());
  const auto rows = lines_of(table.text);
  // Asked columns appear in the order asked and are cut rather than dropped. The widths
  // 16+13+16+16+7+8+4 = 80, with HOSTNAME, HEARD and MODEL each cut to 14 columns.
  EXPECT_EQ(rows[0], "HOSTNAME        IP           HEARD           MODEL           CORVD  UPTIME  API");
  EXPECT_EQ(rows[1], "rig-0011.hall\u2026  192.0.2.11   reply,report,\u2026  Antminer S19j\u2026  alive  1h2m    8080");
  // Even all eleven columns, none of which may be dropped, keep every line within 80.
  const auto all = format_table(farm, TableStyle{80, false, all_columns()});
  for (const std::string& line : lines_of(all.text)) EXPECT_LE(display_width(line), 80u) << line;
  // With no width limit nothing is cut; the "-" is padded to PLATFORM's header width plus the gap.
  EXPECT_EQ(lines_of(format_table(farm, TableStyle{std::nullopt, false, std::vector{Column::platform, Column::ip}})
                         .text)[1],
            "-         192.0.2.11");
  // An explicit default list lays out the same table as no list.
  EXPECT_EQ(format_table(farm, TableStyle{std::nullopt, false, default_table_columns()}).text,
            format_table(farm, TableStyle{}).text);
}

// Lookup ignores case and accepts both the table's header names and the CSV keys.
TEST(Columns, NamedAsTheTableOrTheCsvNamesThem) {
  EXPECT_EQ(column_named("ip"), Column::ip);
  EXPECT_EQ(column_named("HOSTNAME"), Column::hostname);
  EXPECT_EQ(column_named("Corvd"), Column::corvd);
  EXPECT_EQ(column_named("corvd_status"), Column::corvd);
  EXPECT_EQ(column_named("uptime_s"), Column::uptime);
  EXPECT_EQ(column_named("API_PORT"), Column::api);
  EXPECT_EQ(column_named("channels"), Column::heard);
  EXPECT_EQ(column_named("last_seen"), Column::last_seen);
  // "host" is rejected, so a prefix of a name does not match.
  EXPECT_EQ(column_named("host"), std::nullopt);
  EXPECT_EQ(column_named(""), std::nullopt);
  EXPECT_EQ(column_names(), "ip, mac, model, hostname, platform, corvd, uptime, api, first_seen, last_seen, heard");
  // Every header read back through column_named gives its own column.
  for (Column c : all_columns()) EXPECT_EQ(column_named(column_header(c)), c);
}

// Keys come in a fixed order, absent optionals become null, times are UTC ISO 8601, and channels
// keep the order the fixture gives.
TEST(JsonLines, StableKeysNumbersAsNumbersNullsForUnknowns) {
  const auto all = machines();
  EXPECT_EQ(json_line(all[0]),
            "{\"ip\":\"192.0.2.9\",\"mac\":\"02:AB:CD:EF:00:01\",\"model\":\"Antminer S19j Pro\","
            "\"hostname\":\"corvos\",\"platform\":\"am3-bb\",\"corvd_status\":\"alive\",\"uptime_s\":3725,"
            "\"api_port\":8080,\"first_seen\":\"2025-03-01T08:15:30Z\",\"last_seen\":\"2025-03-01T08:15:32Z\","
            "\"channels\":[\"reply\",\"beacon\",\"mdns\"]}\n");
  EXPECT_EQ(json_line(all[1]),
            "{\"ip\":\"192.0.2.10\",\"mac\":\"02:AB:CD:EF:00:02\",\"model\":\"Antminer S9\","
            "\"hostname\":\"\\u001b[2Jevil\\u001b]0;pwned\\u0007\",\"platform\":null,\"corvd_status\":\"dead\","
            "\"uptime_s\":null,\"api_port\":null,\"first_seen\":\"2025-03-01T08:15:30Z\","
            "\"last_seen\":\"2025-03-01T08:15:30Z\",\"channels\":[\"report\"]}\n");
  // Every line is one valid JSON document, whatever the texts held.
  for (const Machine& m : all) {
    const std::string line = json_line(m);
    // There is exactly one newline, at the end, so no text in a field can split a record across
    // lines.
    ASSERT_EQ(line.back(), '\n');
    ASSERT_EQ(line.find('\n'), line.size() - 1);
    const auto doc = nlohmann::json::parse(line);
    // Every line has all 11 keys, whether or not their values are known.
    EXPECT_EQ(doc.size(), 11u);
  }
  const auto c = nlohmann::json::parse(json_line(all[2]));
  // In JSON, invalid bytes become U+FFFD, not the \xff escapes the table uses.
  EXPECT_EQ(c["hostname"], "café,\ufffd\ufffd");
  // JSON keeps the formula text verbatim; only CSV adds the leading apostrophe.
  EXPECT_EQ(c["model"], "=HYPERLINK(\"http://x\",\"y\")");
  EXPECT_EQ(c["uptime_s"], 200000);
}

TEST(JsonLines, ControlsAreEscapedEvenWhereJsonWouldAllowThem) {
  EXPECT_EQ(json_string("\x7f\xc2\x9b\xe2\x80\xae\\\"/"), "\"\\u007f\\u009b\\u202e\\\\\\\"/\"");
  // A code point above U+FFFF that must be escaped is written as a UTF-16 surrogate pair, while
  // the emoji passes through as UTF-8.
  EXPECT_EQ(json_string("\u061C\u200B\U000E0041\U0001F680"), "\"\\u061c\\u200b\\udb40\\udc41\U0001F680\"");
  EXPECT_EQ(nlohmann::json::parse(json_string("a\U000E0041b")), "a\U000E0041b");
}

TEST(Csv, QuotedAndNeutralised) {
  const auto all = machines();
  // Lines end in CRLF, and the headers are the JSON keys.
  EXPECT_EQ(csv_header(),
            "ip,mac,model,hostname,platform,corvd_status,uptime_s,api_port,first_seen,last_seen,channels\r\n");
  EXPECT_EQ(csv_row(all[0]),
            "192.0.2.9,02:AB:CD:EF:00:01,Antminer S19j Pro,corvos,am3-bb,alive,3725,8080,"
            "2025-03-01T08:15:30Z,2025-03-01T08:15:32Z,reply beacon mdns\r\n");
  // Absent values are empty cells, and text gets the same escapes as the terminal.
  EXPECT_EQ(csv_row(all[1]),
            "192.0.2.10,02:AB:CD:EF:00:02,Antminer S9,\\e[2Jevil\\e]0;pwned\\x07,,dead,,,"
            "2025-03-01T08:15:30Z,2025-03-01T08:15:30Z,report\r\n");
  // A cell starting with '=', '-', '+' or '@' gets a leading apostrophe. A cell holding a comma or
  // a quote is wrapped in quotes, with inner quotes doubled; the channels are joined by spaces, so
  // they need no quoting.
  EXPECT_EQ(csv_row(all[2]),
            "192.0.2.100,02:ab:cd:ef:00:03,\"'=HYPERLINK(\"\"http://x\"\",\"\"y\"\")\",\"café,\\xff\\xfe\",'-1+1,,"
            "200000,,2025-03-01T08:15:31Z,2025-03-01T08:15:31Z,mdns\r\n");
  Machine m;
  m.model = "+cmd";
  m.hostname = "@SUM(A1)";
  m.platform = "a\r\nb";
  // CR and LF inside a value are escaped, so a row stays one line. The first 28 characters cover
  // the two empty cells through the empty corvd and uptime cells.
  EXPECT_EQ(csv_row(m).substr(0, 28), ",,'+cmd,'@SUM(A1),a\\r\\nb,,,,");
}

TEST(Csv, ColumnsAskedFor) {
  const std::vector<Column> asked{Column::corvd, Column::ip, Column::last_seen, Column::heard};
  EXPECT_EQ(csv_header(asked), "corvd_status,ip,last_seen,channels\r\n");
  EXPECT_EQ(csv_row(machines()[0], asked), "alive,192.0.2.9,2025-03-01T08:15:32Z,reply beacon mdns\r\n");
  // Machine c has no API port, so its only cell is empty and the row is just CRLF.
  EXPECT_EQ(csv_row(machines()[2], {Column::api}), "\r\n");
}

TEST(WatchLines, EachEventSaysWhatHappenedToWhichMachine) {
  const auto all = machines();
  // The fields are kind, time, machine, field, old value and new value.
  FindEvent appeared{FindEvent::Kind::appeared, T0, all[1], Field::ip, {}, {}};
  FindEvent changed{FindEvent::Kind::changed, T0, all[0], Field::corvd_status, "alive", "dead"};
  FindEvent announced{FindEvent::Kind::announced, T0, all[0], Field::ip, {}, {}};
  FindEvent gone{FindEvent::Kind::gone, T0 + 180s, all[0], Field::ip, {}, {}};
  // The silent time is reported as set (178 s), not as a difference between timestamps.
  gone.silent = 178s;
  FindEvent started = announced;
  started.cause = Cause::started;
  FindEvent unsure = announced;
  unsure.cause_certain = false;

  const std::string a = event_line(appeared, false);
  // The IP is padded to 17 columns, and the hostname gets terminal escapes here too.
  EXPECT_NE(a.find("  192.0.2.10       02:AB:CD:EF:00:02  appeared: Antminer S9, host \\e[2Jevil\\e]0;pwned\\x07, "
                   "corvd dead (heard by report)\n"),
            std::string::npos)
      << a;
  // With false as the second argument, the line carries no ESC byte at all.
  EXPECT_EQ(a.find('\x1b'), std::string::npos);
  EXPECT_NE(event_line(changed, false).find("192.0.2.9        02:AB:CD:EF:00:01  corvd changed: alive -> dead\n"),
            std::string::npos);
  EXPECT_NE(event_line(announced, false).find("announced itself: off schedule (a button press, or a service "
                                               "restart that kept the uptime)\n"),
            std::string::npos);
  EXPECT_NE(event_line(started, false).find("announced itself: started ("), std::string::npos);
  // When the cause is uncertain, the wording names a start as possible and says no uptime came.
  EXPECT_NE(event_line(unsure, false).find("off schedule (a button press, a restart or a start: no uptime came"),
            std::string::npos);
  // The JSON form states the cause and its certainty as separate keys.
  for (const auto& [event, cause, certain] :
       {std::tuple{announced, "off schedule", true}, {started, "started", true}, {unsure, "off schedule", false}}) {
    const auto e = nlohmann::json::parse(event_json_line(event));
    EXPECT_EQ(e["event"], "announced");
    EXPECT_EQ(e["cause"], cause);
    EXPECT_EQ(e["cause_certain"], certain);
  }
  EXPECT_NE(event_line(gone, false).find("gone: not heard for 178 s\n"), std::string::npos);

  const auto j = nlohmann::json::parse(event_json_line(changed));
  EXPECT_EQ(j["event"], "changed");
  EXPECT_EQ(j["time"], "2025-03-01T08:15:30Z");
  EXPECT_EQ(j["field"], "corvd_status");
  EXPECT_EQ(j["old"], "alive");
  EXPECT_EQ(j["new"], "dead");
  EXPECT_EQ(j["mac"], "02:AB:CD:EF:00:01");
  const auto g = nlohmann::json::parse(event_json_line(gone));
  EXPECT_EQ(g["event"], "gone");
  // A gone event carries neither a field nor a cause.
  EXPECT_FALSE(g.contains("field"));
  EXPECT_FALSE(g.contains("cause"));
  // JSON keeps the raw hostname, leaving escaping to JSON's own rules.
  EXPECT_EQ(nlohmann::json::parse(event_json_line(appeared))["hostname"], "\x1b[2Jevil\x1b]0;pwned\x07");
}

// At most the two largest units are shown, and a zero second unit is still written, as in "1h0m".
TEST(Uptime, ShortForPeople) {
  EXPECT_EQ(format_uptime(0), "0s");
  EXPECT_EQ(format_uptime(59), "59s");
  EXPECT_EQ(format_uptime(61), "1m1s");
  EXPECT_EQ(format_uptime(3600), "1h0m");
  EXPECT_EQ(format_uptime(90000), "1d1h");
  // The largest uptime still formats without overflow: it is 213503982334601 days and 7 hours.
  EXPECT_EQ(format_uptime(UINT64_MAX), "213503982334601d7h");
}

}  // namespace
}  // namespace corvos::find
