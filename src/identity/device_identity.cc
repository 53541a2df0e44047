/*
 * Builds the machine's DeviceIdentity by walking each field's sources in a fixed order and falling
 * back to a literal default when all of them give nothing. Every file path is resolved under
 * IdentitySources::root through RootedPaths. The environment lookup and the address probe can be
 * replaced through the sources, so tests never touch the host. gather_identity fills platform
 * first because gather_model's last fallback normalizes it. reporter_line joins model, ip and mac
 * for the report line, and probe_route_ipv4 is the default address source.
 */
#include "identity/device_identity.h"

#include <cstdlib>

#include "base/text.h"
#include "base/udp_socket.h"
#include "identity/catalogue.h"
#include "identity/sources.h"

namespace corvos {
namespace {

// Absolute paths of the sources, resolved under the snapshot's root.
class RootedPaths {
 public:
  // Trailing slashes are stripped so that appending an absolute path gives exactly one separator.
  // Root "/tmp/fx/" becomes "/tmp/fx" and then "/tmp/fx/etc/hostname". Root "/" becomes an empty
  // prefix, so the path stays "/etc/hostname".
  explicit RootedPaths(const std::filesystem::path& root) : prefix_(root.native()) {
    while (!prefix_.empty() && prefix_.back() == '/') prefix_.pop_back();
  }
  // Plain string concatenation, because std::filesystem::path's operator/ with an absolute
  // right-hand side would discard the root.
  std::string operator()(std::string_view absolute) const {
    std::string path;
    path.reserve(prefix_.size() + absolute.size());
    path.append(prefix_).append(absolute);
    return path;
  }

 private:
  std::string prefix_;
};

// The HOSTNAME lookup used when no getenv hook is set. The value is copied, so nothing keeps
// pointing into the environment.
std::optional<std::string> system_getenv(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// The first of the three files that reads as non-empty text wins. After that comes the configured
// "target", then cpuinfo. Platform values are returned raw, never passed through the catalogue.
std::string gather_platform(const RootedPaths& at, const std::filesystem::path& root) {
  for (std::string_view file : {"/etc/corvos/platform", "/etc/corvos/board_target", "/etc/corvos-platform"})
    if (auto text = read_trimmed_file(at(file))) return std::move(*text);
  if (auto target = read_config_value("target", root)) return std::move(*target);
  if (auto cpuinfo = read_trimmed_file(at("/proc/cpuinfo"))) {
    // The search runs on a lowered copy so that "AM33XX" and "Am3358" both match. Any match means
    // "am3-bb".
    const std::string lower = ascii_lower(*cpuinfo);
    if (lower.find("am33xx") != std::string::npos || lower.find("am335") != std::string::npos)
      return "am3-bb";
  }
  return "unknown";
}

std::string gather_model(const std::optional<std::string>& model_override, const std::string& platform,
                         const RootedPaths& at, const std::filesystem::path& root) {
  // The override is returned verbatim, even when empty or when it is a catalogue key.
  if (model_override) return *model_override;
  for (std::string_view file : {"/etc/corvos/model", "/etc/corvos-platform"})
    if (auto text = read_trimmed_file(at(file))) return normalize_model(*text);
  // A configured value counts even when the catalogue makes it empty.
  if (auto configured = read_config_value("model", root)) return normalize_model(*configured);
  // Device-tree text is returned as read, not looked up in the catalogue.
  if (auto device_tree = read_trimmed_file(at("/proc/device-tree/model"))) return std::move(*device_tree);
  // The last fallback normalizes the platform; "unknown" matches no key and comes back as
  // "unknown".
  return normalize_model(platform);
}

std::string gather_hostname(const RootedPaths& at, const IdentitySources& sources) {
  std::optional<std::string> candidate = read_trimmed_file(at("/etc/hostname"));
  if (!candidate) {
    // The environment is asked only when /etc/hostname gave nothing, and a value that is not UTF-8
    // is dropped like an unset one.
    candidate = sources.getenv ? sources.getenv("HOSTNAME") : system_getenv("HOSTNAME");
    if (candidate && !is_valid_utf8(*candidate)) candidate.reset();
  }
  // The variable's own blanks stay; only a blank-only value is passed over.
  if (candidate && !trim_white_space(*candidate).empty()) return std::move(*candidate);
  return "corvos";
}

std::string gather_mac(const RootedPaths& at) {
  // eth0 wins only if its text has MAC form; it is then upper-cased. Otherwise the interface
  // listing decides, and the all-zero address is the last resort.
  if (auto eth0 = read_trimmed_file(at("/sys/class/net/eth0/address")); eth0 && is_mac_text(*eth0))
    return ascii_upper(*eth0);
  if (auto listed = first_listed_mac(at("/sys/class/net"))) return std::move(*listed);
  return "00:00:00:00:00:00";
}

}  // namespace

std::string reporter_line(const DeviceIdentity& identity) {
  std::string line;
  // Reserves room for the three fields plus two commas. Fields are not escaped, so a comma inside
  // one passes through unchanged.
  line.reserve(identity.model.size() + identity.ip.size() + identity.mac.size() + 2);
  line.append(identity.model).append(",").append(identity.ip).append(",").append(identity.mac);
  return line;
}

std::optional<std::uint32_t> probe_route_ipv4() {
  // Connecting a UDP socket only picks the route and the source address;
  // nothing is sent. The socket closes on every return.
  Result<UdpSocket> socket = UdpSocket::open();
  if (!socket) return std::nullopt;
  if (!socket.value().bind(Ipv4Endpoint{0, 0})) return std::nullopt;
  if (!socket.value().connect(Ipv4Endpoint{make_ipv4(8, 8, 8, 8), 80})) return std::nullopt;
  const Result<Ipv4Endpoint> local = socket.value().local_endpoint();
  if (!local) return std::nullopt;
  return local.value().address;
}

DeviceIdentity gather_identity(const std::optional<std::string>& model_override,
                               const IdentitySources& sources) {
  const RootedPaths at(sources.root);
  DeviceIdentity identity;
  identity.platform = gather_platform(at, sources.root);
  identity.model = gather_model(model_override, identity.platform, at, sources.root);
  identity.hostname = gather_hostname(at, sources);
  const std::optional<std::uint32_t> address = sources.probe_ipv4 ? sources.probe_ipv4() : probe_route_ipv4();
  identity.ip = format_ipv4(address.value_or(0));
  identity.mac = gather_mac(at);
  identity.corvd_status = corvd_running(at("/proc")) ? "alive" : "dead";
  // uptime_s stays empty when /proc/uptime cannot be read; otherwise it holds whatever
  // parse_uptime returns.
  if (auto uptime = read_trimmed_file(at("/proc/uptime"))) identity.uptime_s = parse_uptime(*uptime);
  return identity;
}

}  // namespace corvos
