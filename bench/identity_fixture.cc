/*
 * Builds a throwaway board tree: a fresh directory under the system temp directory, filled with
 * config, /proc, /sys and hostname files plus one comm file per process, and deleted again when
 * the owning object is destroyed.
 */
#include "identity_fixture.h"

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

namespace corvos::bench {
namespace {

// Creates any missing parent directories, then truncates and writes the bytes; a write failure
// ends the process with status 1, so no benchmark runs on a half-built tree.
void put(const std::filesystem::path& file, std::string_view content) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", file.c_str());
    std::exit(1);
  }
}

}  // namespace

WorstCaseTree::WorstCaseTree(int processes) {
  std::string templ = (std::filesystem::temp_directory_path() / "corvos-bench-XXXXXX").string();
  // mkdtemp rewrites the trailing XXXXXX inside templ's own buffer, which is why root_ is taken
  // from templ only after this call.
  if (::mkdtemp(templ.data()) == nullptr) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  root_ = templ;
  put(root_ / "etc/corvd.toml", "[miner]\nfan_speed = 80\n\n[pool]\nurl = \"stratum+tcp://pool.example:3333\"\n");
  put(root_ / "etc/hostname", "antminer\n");
  put(root_ / "proc/cpuinfo",
      "processor\t: 0\nmodel name\t: ARMv7 Processor rev 2 (v7l)\nHardware\t: Generic AM33XX (Flattened Device "
      "Tree)\n");
  // The explicit length of 27 keeps the final NUL byte in the file; the literal alone would stop
  // before it.
  put(root_ / "proc/device-tree/model", std::string_view("TI AM335x BeagleBone Black\0", 27));
  put(root_ / "proc/uptime", "352817.42 1391022.17\n");
  put(root_ / "sys/class/net/lo/address", "00:00:00:00:00:00\n");
  put(root_ / "sys/class/net/sit0/address", "00:00:00:00\n");
  put(root_ / "sys/class/net/usb0/address", "a2:4b:c1:03:9e:11\n");
  static constexpr std::string_view NAMES[] = {"kworker/0:1", "sh", "sleep", "dropbear", "udhcpc", "crond",
                                               "corvd-monitor", "syslogd"};
  for (int pid = 1; pid <= processes; ++pid) {
    // Names cycle by pid modulo 8: pid 1 gets "sh" and pid 8 gets "kworker/0:1", and none of them
    // is exactly "corvd".
    const std::string_view name = NAMES[static_cast<std::size_t>(pid) % std::size(NAMES)];
    put(root_ / "proc" / std::to_string(pid) / "comm", std::string(name) + "\n");
  }
  // Some of the non-process entries a real /proc lists.
  put(root_ / "proc/sys/kernel/hostname", "antminer\n");
  put(root_ / "proc/meminfo", "MemTotal: 1024 kB\n");
}

// The error_code overload keeps a failed removal from throwing out of the destructor.
WorstCaseTree::~WorstCaseTree() {
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

}  // namespace corvos::bench
