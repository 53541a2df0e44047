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

std::uint8_t bits(std::initializer_list<Channel> channels) {
  std::uint8_t b = 0;
  for (Channel c : channels) b = static_cast<std::uint8_t>(b | static_cast<std::uint8_t>(c));
  return b;
}

// Three machines, already in IP order: a well-behaved board, one whose host
// name tries to clear the screen and retitle the terminal, and one whose
// texts aim at spreadsheets and hold bytes that are not UTF-8.
std::vector<Machine> machines() {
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

  Machine b;
  b.ip = "192.0.2.10";
  b.mac = "02:AB:CD:EF:00:02";
  b.model = "Antminer S9";
  b.hostname = "\x1b[2Jevil\x1b]0;pwned\x07";
  b.corvd_status = "dead";
  b.first_seen = T0;
  b.last_seen = T0;
  b.channels = bits({Channel::report});

  Machine c;
  c.ip = "192.0.2.100";
  c.mac = "02:ab:cd:ef:00:03";
  c.model = "=HYPERLINK(\"http://x\",\"y\")";
  c.hostname = "caf\xc3\xa9,\xff\xfe";
  c.platform = "-1+1";
  c.uptime_s = 200000;
  c.first_seen = T0 + 1s;
  c.last_seen = T0 + 1s;
  c.channels = bits({Channel::mdns});
  return {a, b, c};
}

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
      {"C:\\x41", "C:\\\\x41"},                                          // a backslash cannot forge an escape
      {std::string_view("a\0b", 3), "a\\x00b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(escape_text(c.in), c.want);
  }
}

TEST(EscapeText, WidthsAndCutsCountColumnsNotBytes) {
  EXPECT_EQ(display_width("abc"), 3u);
  EXPECT_EQ(display_width("Zürich"), 6u);
  EXPECT_EQ(display_width("矿机"), 4u);
  EXPECT_EQ(display_width("e\xcc\x81"), 1u);  // e and a combining acute
  EXPECT_EQ(cut_to_width("Zürich", 2), "Zü");
  EXPECT_EQ(cut_to_width("矿机x", 3), "矿");  // never half a wide character
  EXPECT_EQ(cut_to_width("abc", 10), "abc");
}

TEST(Table, ColumnsFitTheirContentAndHostileTextIsEscaped) {
  const std::string want =
      "IP           MAC                MODEL                       HOSTNAME                 PLATFORM  CORVD  UPTIME  API   HEARD\n"
      "192.0.2.9    02:AB:CD:EF:00:01  Antminer S19j Pro           corvos                   am3-bb    alive  1h2m    8080  reply,beacon,mdns\n"
      "192.0.2.10   02:AB:CD:EF:00:02  Antminer S9                 \\e[2Jevil\\e]0;pwned\\x07  -         dead   -       -     report\n"
      "192.0.2.100  02:ab:cd:ef:00:03  =HYPERLINK(\"http://x\",\"y\")  café,\\xff\\xfe            -1+1      -      2d7h    -     mdns\n";
  EXPECT_EQ(format_table(machines(), TableStyle{}), want);
}

TEST(Table, ColourOnlyMarksCorvdAndTheHeader) {
  const std::string plain = format_table(machines(), TableStyle{});
  const std::string coloured = format_table(machines(), TableStyle{std::nullopt, true});
  EXPECT_EQ(plain.find('\x1b'), std::string::npos);
  EXPECT_NE(coloured.find("\x1b[32malive\x1b[0m  1h2m"), std::string::npos);
  EXPECT_NE(coloured.find("\x1b[31mdead\x1b[0m   -"), std::string::npos);
  // Without the codes it is the plain table.
  std::string stripped;
  for (std::size_t i = 0; i < coloured.size(); ++i) {
    if (coloured[i] == '\x1b') {
      i = coloured.find('m', i);
      continue;
    }
    stripped += coloured[i];
  }
  EXPECT_EQ(stripped, plain);
}

TEST(Table, CutToTheTerminalWidth) {
  for (std::size_t width : {std::size_t{150}, std::size_t{110}, std::size_t{80}, std::size_t{20}}) {
    SCOPED_TRACE(width);
    const std::string table = format_table(machines(), TableStyle{width, true});
    std::istringstream lines(table);
    std::string line;
    int rows = 0;
    while (std::getline(lines, line)) {
      ++rows;
      std::string visible;
      for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '\x1b') {
          i = line.find('m', i);
          continue;
        }
        visible += line[i];
      }
      EXPECT_LE(display_width(visible), width) << line;
    }
    EXPECT_EQ(rows, 4);
  }
  // Shrinking gives way in the wide free-text columns first: the addresses
  // stay whole and the cut cells end in an ellipsis.
  const std::string table = format_table(machines(), TableStyle{110, false});
  EXPECT_NE(table.find("192.0.2.100  02:ab:cd:ef:00:03  "), std::string::npos);
  EXPECT_NE(table.find("\u2026"), std::string::npos);
  EXPECT_NE(table.find(" 8080 "), std::string::npos);
}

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
    ASSERT_EQ(line.back(), '\n');
    ASSERT_EQ(line.find('\n'), line.size() - 1);
    const auto doc = nlohmann::json::parse(line);
    EXPECT_EQ(doc.size(), 11u);
  }
  const auto c = nlohmann::json::parse(json_line(all[2]));
  EXPECT_EQ(c["hostname"], "café,\ufffd\ufffd");
  EXPECT_EQ(c["model"], "=HYPERLINK(\"http://x\",\"y\")");
  EXPECT_EQ(c["uptime_s"], 200000);
}

TEST(JsonLines, ControlsAreEscapedEvenWhereJsonWouldAllowThem) {
  EXPECT_EQ(json_string("\x7f\xc2\x9b\xe2\x80\xae\\\"/"), "\"\\u007f\\u009b\\u202e\\\\\\\"/\"");
}

TEST(Csv, QuotedAndNeutralised) {
  const auto all = machines();
  EXPECT_EQ(csv_header(),
            "ip,mac,model,hostname,platform,corvd_status,uptime_s,api_port,first_seen,last_seen,channels\r\n");
  EXPECT_EQ(csv_row(all[0]),
            "192.0.2.9,02:AB:CD:EF:00:01,Antminer S19j Pro,corvos,am3-bb,alive,3725,8080,"
            "2025-03-01T08:15:30Z,2025-03-01T08:15:32Z,reply beacon mdns\r\n");
  EXPECT_EQ(csv_row(all[1]),
            "192.0.2.10,02:AB:CD:EF:00:02,Antminer S9,\\e[2Jevil\\e]0;pwned\\x07,,dead,,,"
            "2025-03-01T08:15:30Z,2025-03-01T08:15:30Z,report\r\n");
  EXPECT_EQ(csv_row(all[2]),
            "192.0.2.100,02:ab:cd:ef:00:03,\"'=HYPERLINK(\"\"http://x\"\",\"\"y\"\")\",\"café,\\xff\\xfe\",'-1+1,,"
            "200000,,2025-03-01T08:15:31Z,2025-03-01T08:15:31Z,mdns\r\n");
  Machine m;
  m.model = "+cmd";
  m.hostname = "@SUM(A1)";
  m.platform = "a\r\nb";
  EXPECT_EQ(csv_row(m).substr(0, 28), ",,'+cmd,'@SUM(A1),a\\r\\nb,,,,");
}

TEST(WatchLines, EachEventSaysWhatHappenedToWhichMachine) {
  const auto all = machines();
  FindEvent appeared{FindEvent::Kind::appeared, T0, all[1], Field::ip, {}, {}};
  FindEvent changed{FindEvent::Kind::changed, T0, all[0], Field::corvd_status, "alive", "dead"};
  FindEvent announced{FindEvent::Kind::announced, T0, all[0], Field::ip, {}, {}};
  FindEvent gone{FindEvent::Kind::gone, T0 + 180s, all[0], Field::ip, {}, {}};
  gone.silent = 178s;
  FindEvent started = announced;
  started.cause = Cause::started;
  FindEvent unsure = announced;
  unsure.cause_certain = false;

  const std::string a = event_line(appeared, false);
  EXPECT_NE(a.find("  192.0.2.10       02:AB:CD:EF:00:02  appeared: Antminer S9, host \\e[2Jevil\\e]0;pwned\\x07, "
                   "corvd dead (heard by report)\n"),
            std::string::npos)
      << a;
  EXPECT_EQ(a.find('\x1b'), std::string::npos);
  EXPECT_NE(event_line(changed, false).find("192.0.2.9        02:AB:CD:EF:00:01  corvd changed: alive -> dead\n"),
            std::string::npos);
  EXPECT_NE(event_line(announced, false).find("announced itself: off schedule (a button press, or a service "
                                               "restart that kept the uptime)\n"),
            std::string::npos);
  EXPECT_NE(event_line(started, false).find("announced itself: started ("), std::string::npos);
  EXPECT_NE(event_line(unsure, false).find("off schedule (a button press, a restart or a start: no uptime came"),
            std::string::npos);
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
  EXPECT_FALSE(g.contains("field"));
  EXPECT_FALSE(g.contains("cause"));
  EXPECT_EQ(nlohmann::json::parse(event_json_line(appeared))["hostname"], "\x1b[2Jevil\x1b]0;pwned\x07");
}

TEST(Uptime, ShortForPeople) {
  EXPECT_EQ(format_uptime(0), "0s");
  EXPECT_EQ(format_uptime(59), "59s");
  EXPECT_EQ(format_uptime(61), "1m1s");
  EXPECT_EQ(format_uptime(3600), "1h0m");
  EXPECT_EQ(format_uptime(90000), "1d1h");
  EXPECT_EQ(format_uptime(UINT64_MAX), "213503982334601d7h");
}

}  // namespace
}  // namespace corvos::find
