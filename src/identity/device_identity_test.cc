/*
 * Tests gather_identity and reporter_line against fixture trees written under a temporary root.
 * HOSTNAME and the address probe are replaced through IdentitySources, so results never depend on
 * the host. Table-driven cases pin each field's fallback order, including blank, NUL-only,
 * non-UTF-8, unreadable and oversized sources. Other tests check that FIFOs and links to /dev/zero
 * are passed over, and that the real sources and the real probe leave the count of open
 * descriptors unchanged.
 */
#include "identity/device_identity.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "base/files.h"
#include "base/udp_socket.h"
#include "fixture_root.h"
#include "watchdog.h"

namespace corvos {
namespace {

using namespace std::literals;
using corvos::testing::FixtureRoot;
using corvos::testing::Watchdog;

// One file of a fixture tree, or a directory standing where a file should be
// (which makes the read fail, as root in CI reads any file).
struct File {
  std::string_view path;
  std::string_view content;
  // When true the entry becomes a directory made with mkdir and `content` is ignored.
  bool directory = false;
};

// Creates the entries in list order, so a later entry under the same path comes after an earlier
// one.
void build(const FixtureRoot& root, std::initializer_list<File> files) {
  for (const File& f : files) {
    if (f.directory)
      root.mkdir(f.path);
    else
      root.write(f.path, f.content);
  }
}

// Sources that see only the fixture: no environment, no route.
IdentitySources under(const FixtureRoot& root, std::optional<std::string> hostname_env = std::nullopt,
                      std::optional<std::uint32_t> address = std::nullopt) {
  IdentitySources sources;
  sources.root = root.path();
  // Answers only HOSTNAME; every other name reads as unset. nullopt stands for an unset variable.
  sources.getenv = [hostname_env](const char* name) -> std::optional<std::string> {
    if (name == "HOSTNAME"sv) return hostname_env;
    return std::nullopt;
  };
  // The probe yields the fixed address, where nullopt means no route.
  sources.probe_ipv4 = [address] { return address; };
  return sources;
}

// An empty root makes every field take its literal default.
TEST(GatherIdentity, EverySourceMissing) {
  FixtureRoot root;  // no /etc, no /proc, no /sys
  const DeviceIdentity id = gather_identity(std::nullopt, under(root));
  EXPECT_EQ("unknown", id.platform);
  EXPECT_EQ("unknown", id.model);
  EXPECT_EQ("corvos", id.hostname);
  EXPECT_EQ("0.0.0.0", id.ip);
  EXPECT_EQ("00:00:00:00:00:00", id.mac);
  EXPECT_EQ("dead", id.corvd_status);
  EXPECT_EQ(std::nullopt, id.uptime_s);
}

// Uses a fixture tree on disk. The getenv hook answers every name, yet the hostname comes from the
// tree, which shows that the environment is asked only when /etc/hostname gives nothing.
TEST(GatherIdentity, BoardTreeIsExact) {
  IdentitySources sources;
  sources.root = CORVOS_IDENTITY_FIXTURES "/am2-s19j-board";
  sources.getenv = [](const char*) { return std::optional<std::string>("from-environment"); };
  sources.probe_ipv4 = [] { return std::optional<std::uint32_t>(make_ipv4(192, 168, 1, 20)); };
  const DeviceIdentity id = gather_identity(std::nullopt, sources);
  EXPECT_EQ("am2-s19j", id.platform);
  EXPECT_EQ("Antminer S19j Pro", id.model);
  EXPECT_EQ("antminer-s19j", id.hostname);
  EXPECT_EQ("192.168.1.20", id.ip);
  EXPECT_EQ("02:1A:2B:3C:4D:5E", id.mac);
  EXPECT_EQ("alive", id.corvd_status);
  EXPECT_EQ(86u, id.uptime_s);
  EXPECT_EQ("Antminer S19j Pro,192.168.1.20,02:1A:2B:3C:4D:5E", reporter_line(id));
}

TEST(GatherIdentity, PlatformSources) {
  struct Case {
    const char* name;
    std::initializer_list<File> files;
    std::string_view want;
  };
  // The cases follow the search order: the three platform files, then the corvd.toml "target"
  // (found even inside a section, and beating cpuinfo), then cpuinfo. In "x1" the first path is a
  // directory and the second is not UTF-8, so the third file wins.
  const Case cases[] = {
      {"platform file, trimmed", {{"etc/corvos/platform", " am2-s19j \n"}, {"etc/corvos/board_target", "am3-bb"}},
       "am2-s19j"},
      {"blank platform file passes", {{"etc/corvos/platform", " \t\n"}, {"etc/corvos/board_target", "am3-bb\n"}},
       "am3-bb"},
      {"NUL-only platform file passes",
       {{"etc/corvos/platform", "\0\0 \n\0"sv}, {"etc/corvos/board_target", "am3-bb\n"}}, "am3-bb"},
      {"unreadable and non-UTF-8 files pass",
       {{"etc/corvos/platform", "", true}, {"etc/corvos/board_target", "am3\xFF"}, {"etc/corvos-platform", "x1"}},
       "x1"},
      {"file values taken as they are", {{"etc/corvos-platform", "AM2-S19JPro\n"}}, "AM2-S19JPro"},
      {"configured target, any section",
       {{"etc/corvd.toml", "[board]\ntarget = \"AM3-S21\"\n"}, {"proc/cpuinfo", "Hardware : AM33XX\n"}}, "AM3-S21"},
      {"cpuinfo naming the family in capitals", {{"proc/cpuinfo", "Hardware\t: Generic AM33XX (Flattened)\n"}},
       "am3-bb"},
      {"cpuinfo naming the chip", {{"proc/cpuinfo", "model name : ARMv7 TI Am3358\n"}}, "am3-bb"},
      {"cpuinfo naming neither", {{"proc/cpuinfo", "Hardware : Xilinx Zynq Platform\n"}}, "unknown"},
      {"cpuinfo not UTF-8", {{"proc/cpuinfo", "AM33XX \xFF"}}, "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureRoot root;
    build(root, c.files);
    // Each case gets a fresh root, so one case's files never leak into the next.
    EXPECT_EQ(c.want, gather_identity(std::nullopt, under(root)).platform);
  }
}

TEST(GatherIdentity, ModelSources) {
  struct Case {
    const char* name;
    std::optional<std::string> model_override;
    std::initializer_list<File> files;
    std::string_view want;
  };
  // The override beats everything. File and configured values go through the catalogue;
  // device-tree text does not. An empty configured value is skipped in favour of a later line,
  // while a blank-but-quoted one gives an empty model and ends the search. A bare "model" line
  // ends the configuration search, so the device tree wins.
  const Case cases[] = {
      {"override kept as given", " Custom S19 ", {{"etc/corvos/model", "s9"}}, " Custom S19 "},
      {"empty override", "", {{"etc/corvos/model", "s9"}}, ""},
      {"override not looked up", "s9", {}, "s9"},
      {"model file through the catalogue", std::nullopt,
       {{"etc/corvos/model", " S19JPRO\n"}, {"etc/corvos-platform", "s9"}}, "Antminer S19j Pro"},
      {"free text model file", std::nullopt, {{"etc/corvos/model", "Bespoke Rig\n"}}, "Bespoke Rig"},
      {"configured model in quotes", std::nullopt, {{"etc/corvd.toml", "model = \"s19jpro\"\n"}},
       "Antminer S19j Pro"},
      {"empty configured model passed over", std::nullopt,
       {{"etc/corvd.toml", "model = \"\"\nmodel = \"s9\"\n"}}, "Antminer S9"},
      {"blank configured model gives empty model", std::nullopt,
       {{"etc/corvd.toml", "model = \"  \"\n"}, {"proc/device-tree/model", "Antminer S19\0"sv}}, ""},
      {"bare key ends the configuration search", std::nullopt,
       {{"etc/corvd.toml", "model\nmodel = s9\n"}, {"proc/device-tree/model", "Board X\0"sv}}, "Board X"},
      {"device tree text, not looked up", std::nullopt, {{"proc/device-tree/model", "s19jpro\0"sv}}, "s19jpro"},
      {"blank device tree falls to the platform", std::nullopt,
       {{"proc/device-tree/model", "\0\0"sv}, {"etc/corvos/platform", "am1-t9plus"}}, "Antminer T9+"},
      {"platform fallback passes unknown text", std::nullopt, {{"etc/corvos/platform", "Free Text"}}, "Free Text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureRoot root;
    build(root, c.files);
    EXPECT_EQ(c.want, gather_identity(c.model_override, under(root)).model);
  }
}

// One file feeds both fields: the platform keeps it raw, while the model goes through the rewrite
// to "am2-s19j" and so becomes "Antminer S19j Pro".
TEST(GatherIdentity, OldPlatformFileGivesPlatformAndModel) {
  FixtureRoot root;
  root.write("etc/corvos-platform", "am2-s19jpro\n");
  const DeviceIdentity id = gather_identity(std::nullopt, under(root));
  EXPECT_EQ("am2-s19jpro", id.platform);
  EXPECT_EQ("Antminer S19j Pro", id.model);
}

TEST(GatherIdentity, HostnameSources) {
  struct Case {
    const char* name;
    std::initializer_list<File> files;
    std::optional<std::string> env;
    std::string_view want;
  };
  // The file is trimmed but the environment keeps its own blanks. Blank, empty, non-UTF-8 and
  // unset values all end in "corvos".
  const Case cases[] = {
      {"hostname file, trimmed", {{"etc/hostname", " miner-7 \n"}}, "rig", "miner-7"},
      {"environment keeps its blanks", {}, " rig 1 ", " rig 1 "},
      {"blank file passes to the environment", {{"etc/hostname", "\n"}}, "rig", "rig"},
      {"non-UTF-8 file passes to the environment", {{"etc/hostname", "m\xFF"}}, "rig", "rig"},
      {"blank environment", {}, " \t", "corvos"},
      {"empty environment", {}, "", "corvos"},
      {"non-UTF-8 environment", {}, "rig\xFF", "corvos"},
      {"nothing set", {}, std::nullopt, "corvos"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureRoot root;
    build(root, c.files);
    EXPECT_EQ(c.want, gather_identity(std::nullopt, under(root, c.env)).hostname);
  }
}

TEST(GatherIdentity, AddressFromTheProbe) {
  FixtureRoot root;
  EXPECT_EQ("10.0.7.1", gather_identity(std::nullopt, under(root, {}, make_ipv4(10, 0, 7, 1))).ip);
  EXPECT_EQ("0.0.0.0", gather_identity(std::nullopt, under(root, {}, std::nullopt)).ip);
}

TEST(GatherIdentity, MacSources) {
  struct Case {
    const char* name;
    std::initializer_list<File> files;
    std::string_view want;
  };
  // eth0 must have MAC form: a short or 16-byte address sends the search to the listing. lo is
  // never chosen. An all-zero eth0 address in valid form still wins over wlan0.
  const Case cases[] = {
      {"eth0 first, upper-cased, line end gone",
       {{"sys/class/net/eth0/address", "aa:bb:cc:dd:ee:0f\n"}, {"sys/class/net/wlan0/address", "11:22:33:44:55:66"}},
       "AA:BB:CC:DD:EE:0F"},
      {"short eth0 address falls to the listing",
       {{"sys/class/net/eth0/address", "aa:bb:cc\n"}, {"sys/class/net/wlan0/address", "11:22:33:44:55:aa\n"}},
       "11:22:33:44:55:AA"},
      {"an eth0 address that is no MAC falls to the listing",
       {{"sys/class/net/eth0/address", "00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00\n"},
        {"sys/class/net/wlan0/address", "11:22:33:44:55:aa\n"}},
       "11:22:33:44:55:AA"},
      {"nothing but a tunnel: the all-zero default",
       {{"sys/class/net/ip6tnl0/address", "00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00\n"}},
       "00:00:00:00:00:00"},
      {"lo never counts", {{"sys/class/net/lo/address", "00:00:00:00:00:01\n"}}, "00:00:00:00:00:00"},
      {"an all-zero eth0 address counts",
       {{"sys/class/net/eth0/address", "00:00:00:00:00:00"}, {"sys/class/net/wlan0/address", "11:22:33:44:55:66"}},
       "00:00:00:00:00:00"},
      {"no interfaces", {{"sys/class/net", "", true}}, "00:00:00:00:00:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureRoot root;
    build(root, c.files);
    EXPECT_EQ(c.want, gather_identity(std::nullopt, under(root)).mac);
  }
}

TEST(GatherIdentity, CorvdStatusAndUptime) {
  FixtureRoot root;
  root.write("proc/1/comm", "init\n");
  // "corvdx" does not count, so only the whole process name "corvd" marks the daemon alive. Uptime
  // 86.75 gives 86 and 0.5 gives 0.
  root.write("proc/2/comm", "corvdx\n");
  root.write("proc/uptime", "86.75 160.20\n");
  DeviceIdentity id = gather_identity(std::nullopt, under(root));
  EXPECT_EQ("dead", id.corvd_status);
  EXPECT_EQ(86u, id.uptime_s);

  // Writes into the same root as the first gather, so the second call sees both the old and the
  // new process entries.
  root.write("proc/3/comm", "corvd\n");
  root.write("proc/uptime", "0.5 0.9\n");
  id = gather_identity(std::nullopt, under(root));
  EXPECT_EQ("alive", id.corvd_status);
  EXPECT_EQ(0u, id.uptime_s);

  // Text that does not start with a number, and a blank file, both leave uptime empty.
  root.write("proc/uptime", "up 160.20\n");
  EXPECT_EQ(std::nullopt, gather_identity(std::nullopt, under(root)).uptime_s);
  root.write("proc/uptime", "\n");
  EXPECT_EQ(std::nullopt, gather_identity(std::nullopt, under(root)).uptime_s);
}

// FIFOs (whose open used to wait for a writer for ever), links to /dev/zero
// (which never ends) and a file over the read limit stand at every kind of
// source: each passes its turn like any unreadable source, and a 2 MiB
// cpuinfo is still read to its end.
TEST(GatherIdentity, HostileFilesPassTheirTurn) {
  const Watchdog watchdog(30);
  FixtureRoot root;
  root.mkfifo("etc/corvos/platform");
  root.symlink("etc/corvos/board_target", "/dev/zero");
  // One byte over READ_LIMIT, so this third platform file fails the read like any unreadable
  // source.
  root.write("etc/corvos-platform", std::string(READ_LIMIT + 1, ' '));
  root.mkfifo("etc/corvd.toml");
  std::string cpuinfo;
  // Builds at least 2u << 20 = 2,097,152 bytes of core entries, then adds the AM33XX line after
  // them. Getting "am3-bb" therefore proves cpuinfo was read to its end.
  for (int core = 0; cpuinfo.size() < (2u << 20); ++core)
    cpuinfo += "processor\t: " + std::to_string(core) + "\nBogoMIPS\t: 996.14\n\n";
  root.write("proc/cpuinfo", cpuinfo + "Hardware\t: Generic AM33XX (Flattened Device Tree)\n");
  root.symlink("etc/corvos/model", "/dev/zero");
  root.write("proc/device-tree/model", "Board X\0"sv);
  root.mkfifo("etc/hostname");
  root.mkfifo("sys/class/net/eth0/address");
  root.symlink("sys/class/net/wlan0/address", "/dev/zero");
  root.write("sys/class/net/usb0/address", "11:22:33:44:55:66\n");
  root.mkfifo("proc/1/comm");
  root.symlink("proc/2/comm", "/dev/zero");
  root.write("proc/3/comm", "corvd\n");
  root.mkfifo("proc/uptime");

  // Every FIFO, /dev/zero link and oversized file gives way to the next source: the model comes
  // from the device tree, the hostname from the environment and the MAC from usb0.
  const DeviceIdentity id = gather_identity(std::nullopt, under(root, "rig"));
  EXPECT_EQ("am3-bb", id.platform);
  EXPECT_EQ("Board X", id.model);
  EXPECT_EQ("rig", id.hostname);
  EXPECT_EQ("11:22:33:44:55:66", id.mac);
  EXPECT_EQ("alive", id.corvd_status);
  EXPECT_EQ(std::nullopt, id.uptime_s);
  root.remove("etc/corvos-platform");
}

TEST(ReporterLine, ThreeFieldsTwoCommas) {
  DeviceIdentity id;
  id.model = "Antminer S19j Pro";
  id.ip = "192.168.1.20";
  id.mac = "AA:BB:CC:DD:EE:FF";
  id.hostname = "ignored";
  // The hostname is not part of the line.
  EXPECT_EQ("Antminer S19j Pro,192.168.1.20,AA:BB:CC:DD:EE:FF", reporter_line(id));
  id.model = "";
  id.ip = "a,b";
  // An empty model leaves a leading comma, and the comma inside ip is not escaped.
  EXPECT_EQ(",a,b,AA:BB:CC:DD:EE:FF", reporter_line(id));
}

// Counts the entries of /proc/self/fd, including "." and "..", and the descriptor opendir itself
// holds. Those extras are the same on every call, so two counts can be compared.
int open_descriptors() {
  int count = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (::readdir(dir) != nullptr) ++count;
    ::closedir(dir);
  }
  return count;
}

TEST(GatherIdentity, RealSourcesLeaveNoDescriptorOpen) {
  FixtureRoot root;
  root.write("proc/1/comm", "init\n");
  root.write("proc/2/comm", "corvd\n");
  root.write("proc/3/comm", "sh\n");
  root.write("sys/class/net/wlan0/address", "11:22:33:44:55:66\n");
  IdentitySources sources;
  // Leaving getenv and probe_ipv4 empty makes gather_identity use the real environment and the
  // real UDP probe.
  sources.root = root.path();  // the real environment and the real probe
  const int before = open_descriptors();
  const DeviceIdentity id = gather_identity(std::nullopt, sources);
  EXPECT_EQ(before, open_descriptors());
  EXPECT_EQ("alive", id.corvd_status);
  // Only non-emptiness is checked, since the real address and hostname depend on the host.
  EXPECT_FALSE(id.ip.empty());
  EXPECT_FALSE(id.hostname.empty());
}

TEST(ProbeRouteIpv4, ReturnsAndClosesItsSocket) {
  // Whether the machine has a route is not the test's business.
  const int before = open_descriptors();
  (void)probe_route_ipv4();
  // Whatever the probe returns, its socket must be closed by the time it returns.
  EXPECT_EQ(before, open_descriptors());
}

}  // namespace
}  // namespace corvos
