#include "bin/corvos_find/finder.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <deque>
#include <optional>
#include <span>
#include <cstdlib>
#include <vector>

#include "bin/corvos_find/http_server.h"
#include "bin/corvos_find/machine_table.h"
#include "bin/corvos_find/net.h"
#include "bin/corvos_find/serve_pages.h"
#include "bin/corvos_find/terminal_text.h"
#include "bin/corvos_find/writers.h"
#include "discovery/wire.h"
#include "finder/sighting.h"

namespace corvos::find {
namespace {

using Steady = std::chrono::steady_clock;

// After the first probe, two more within the default window: UDP loses
// datagrams, and a board in the middle of a burst answers up to about 1.2 s
// late.
constexpr std::array<std::chrono::milliseconds, 3> PROBE_OFFSETS{
    std::chrono::milliseconds{0}, std::chrono::milliseconds{300}, std::chrono::milliseconds{1200}};
constexpr std::chrono::seconds EXPIRY_CHECK{1};
// A machine's first datagrams come together (the two replies to a probe;
// the report line, beacon and announcement of one burst cycle): its
// "appeared" line waits this long, to show what they said between them.
constexpr std::chrono::milliseconds APPEAR_SETTLE{300};
// Datagrams read from one socket before the others get their turn.
constexpr int DRAIN_LIMIT = 256;
// Large enough for any IPv4 UDP datagram.
constexpr std::size_t BUFFER_SIZE = 65536;

enum class Source { probe, report, beacon, mdns };

struct Listener {
  Source source;
  std::uint16_t port;
  UdpSocket socket;
};

struct ProbeTarget {
  Ipv4Endpoint to;
  std::optional<unsigned> interface_index;
  std::string via;  // the interface's name, for --verbose
};

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void warn(const std::string& message) { write_all(2, "corvos-find: " + message + "\n"); }

bool colour_wanted() {
  if (::isatty(1) != 1) return false;
  const char* no_colour = std::getenv("NO_COLOR");
  return no_colour == nullptr || *no_colour == '\0';
}

std::optional<std::size_t> terminal_width() {
  if (::isatty(1) != 1) return std::nullopt;
  winsize ws{};
  if (::ioctl(1, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  if (const char* columns = std::getenv("COLUMNS")) {
    const long n = std::strtol(columns, nullptr, 10);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  return std::nullopt;
}

const char* source_name(Source s) {
  switch (s) {
    case Source::probe: return "probe socket";
    case Source::report: return "UDP 14235";
    case Source::beacon: return "UDP 14237";
    case Source::mdns: return "UDP 5353";
  }
  return "";
}

Decoded decode(Source source, std::span<const std::uint8_t> data) {
  switch (source) {
    case Source::probe: return decode_reporter_datagram(data, Channel::reply);
    case Source::report: return decode_reporter_datagram(data, Channel::report);
    case Source::beacon: return decode_beacon(data);
    case Source::mdns: return decode_mdns(data);
  }
  return Skipped{true, "unknown source"};
}

class Run {
 public:
  explicit Run(const FindOptions& options) : options_(options), colour_(colour_wanted()) {}

  int run();

 private:
  bool set_up();
  void send_probes();
  void drain(Listener& listener);
  void emit(const std::vector<FindEvent>& events);
  // Prints the queued events that are due (all of them with `all`).
  void flush(Steady::time_point now, bool all = false);
  void out(std::string_view text) {
    if (!output_broken_ && !write_all(1, text)) output_broken_ = true;
  }
  void finish();

  const FindOptions& options_;
  const bool colour_;
  std::vector<NamedInterfaceAddress> interfaces_;
  std::optional<unsigned> only_index_;
  std::vector<Listener> listeners_;
  std::vector<ProbeTarget> targets_;
  UniqueFd signals_;
  MachineTable table_;
  std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(BUFFER_SIZE);
  bool found_any_ = false;
  bool output_broken_ = false;
  std::size_t heard_ = 0, skipped_ = 0, malformed_ = 0;
  // --serve: the HTTP server, run from this loop, and what it shows besides
  // the table.
  std::optional<http::Server> server_;
  EventLog served_events_;
  std::uint64_t probes_ = 0;
  std::optional<WallTime> last_probe_;
  http::Response answer(const http::Request& request) const {
    const FinderCounters counters{heard_, skipped_, malformed_, probes_, last_probe_};
    return serve(request, ServeView{table_, served_events_, counters, std::chrono::system_clock::now()});
  }
  struct Pending {
    Steady::time_point due;
    FindEvent event;
  };
  std::deque<Pending> pending_;  // watch events in order, each due at its time
};

bool Run::set_up() {
  auto interfaces = local_ipv4_interfaces();
  if (!interfaces) {
    warn("cannot list the network interfaces: " + interfaces.error().text);
  } else {
    for (NamedInterfaceAddress& i : interfaces.value())
      if (i.up && (!options_.interface_name || i.name == *options_.interface_name))
        interfaces_.push_back(std::move(i));
  }
  if (options_.interface_name) {
    if (interfaces_.empty()) {
      warn("no interface named " + escape_text(*options_.interface_name) + " is up with an IPv4 address");
      return false;
    }
    only_index_ = interfaces_.front().index;
  }

  constexpr std::array<std::pair<Source, std::uint16_t>, 3> PORTS{
      {{Source::report, IP_REPORTER_PORT}, {Source::beacon, BEACON_PORT}, {Source::mdns, MDNS_PORT}}};
  for (const auto& [source, port] : PORTS) {
    auto socket = open_listener(port);
    if (!socket) {
      warn("cannot listen on UDP port " + std::to_string(port) + ", going on without it: " + socket.error().text);
      continue;
    }
    if (source == Source::mdns) {
      std::vector<unsigned> joined;
      for (const NamedInterfaceAddress& i : interfaces_) {
        if (!i.multicast || std::find(joined.begin(), joined.end(), i.index) != joined.end()) continue;
        if (auto s = join_mdns_group(socket.value(), i); !s)
          warn("cannot join 224.0.0.251 on " + escape_text(i.name) + ": " + s.error().text);
        else
          joined.push_back(i.index);
      }
      if (joined.empty()) warn("joined 224.0.0.251 on no interface: mDNS announcements will not be heard");
    }
    listeners_.push_back(Listener{source, port, std::move(socket.value())});
  }

  if (options_.probe) {
    auto socket = open_probe_socket();
    if (!socket) {
      warn("cannot open the probe socket, listening only: " + socket.error().text);
    } else {
      listeners_.push_back(Listener{Source::probe, 0, std::move(socket.value())});
      // 255.255.255.255 goes out of each interface in turn: left to the
      // routes it would leave by one of them only, or by none when there is
      // no default route. The subnet broadcasts reach routers' other sides.
      const Ipv4Endpoint limited{make_ipv4(255, 255, 255, 255), IP_REPORTER_PORT};
      auto add = [&](const ProbeTarget& t) {
        if (std::none_of(targets_.begin(), targets_.end(), [&](const ProbeTarget& have) {
              return have.to == t.to && have.interface_index == t.interface_index;
            }))
          targets_.push_back(t);
      };
      for (const NamedInterfaceAddress& i : interfaces_) {
        if (i.loopback || !i.broadcast || *i.broadcast == i.address) continue;
        add(ProbeTarget{limited, i.index, i.name});
        add(ProbeTarget{{*i.broadcast, IP_REPORTER_PORT}, std::nullopt, {}});
      }
      if (targets_.empty()) targets_.push_back(ProbeTarget{limited, only_index_, {}});
      if (options_.verbose) {
        std::string list;
        for (const ProbeTarget& t : targets_) {
          list += (list.empty() ? "" : ", ") + t.to.to_string();
          if (!t.via.empty()) list += " via " + escape_text(t.via);
        }
        warn("probing " + list);
      }
    }
  }
  if (listeners_.empty()) {
    warn("no socket to listen on");
    return false;
  }
  if (options_.serve) {
    auto server = http::Server::listen(*options_.serve);
    if (!server) {
      warn("cannot serve HTTP on " + options_.serve->to_string() + ": " + server.error().text);
      return false;
    }
    server_.emplace(std::move(server.value()));
    warn("serving http://" + server_->local().to_string() + "/");
  }

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  signals_.reset(::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC));
  if (!signals_) warn("cannot watch for SIGINT and SIGTERM: " + Error::from_errno(errno).text);
  return true;
}

void Run::send_probes() {
  auto probe = std::find_if(listeners_.begin(), listeners_.end(),
                            [](const Listener& l) { return l.source == Source::probe; });
  if (probe == listeners_.end()) return;
  ++probes_;
  last_probe_ = std::chrono::system_clock::now();
  for (const ProbeTarget& t : targets_) {
    SendVia via;
    via.interface_index = t.interface_index;
    if (auto s = probe->socket.send_to(text_bytes(PROBE_TEXT), t.to, via); !s && options_.verbose)
      warn("probe to " + t.to.to_string() + " failed: " + s.error().text);
  }
}

void Run::emit(const std::vector<FindEvent>& events) {
  const Steady::time_point now = Steady::now();
  for (const FindEvent& e : events) {
    const bool appeared = e.kind == FindEvent::Kind::appeared;
    if (appeared) found_any_ = true;
    if (options_.watch) pending_.push_back(Pending{appeared ? now + APPEAR_SETTLE : now, e});
    if (server_) served_events_.add(e);
  }
}

void Run::flush(Steady::time_point now, bool all) {
  while (!pending_.empty() && (all || pending_.front().due <= now)) {
    FindEvent e = std::move(pending_.front().event);
    pending_.pop_front();
    if (e.kind == FindEvent::Kind::appeared || e.kind == FindEvent::Kind::announced)
      if (auto m = table_.find(e.machine)) e.machine = std::move(*m);
    out(options_.format == OutputFormat::json ? event_json_line(e) : event_line(e, colour_));
  }
}

void Run::drain(Listener& listener) {
  for (int i = 0; i < DRAIN_LIMIT; ++i) {
    auto received = listener.socket.receive_from(buffer_);
    if (!received) {
      if (received.error().code != EAGAIN && received.error().code != EWOULDBLOCK && options_.verbose)
        warn(std::string("receive on ") + source_name(listener.source) + " failed: " + received.error().text);
      return;
    }
    const Datagram& r = received.value();
    if (only_index_ && r.interface_index && *r.interface_index != *only_index_) continue;
    ++heard_;
    Decoded decoded = r.truncated ? Decoded{Skipped{true, "datagram larger than 64 KiB"}}
                                  : decode(listener.source, std::span(buffer_.data(), r.length));
    if (auto* skipped = std::get_if<Skipped>(&decoded)) {
      ++skipped_;
      if (skipped->malformed) ++malformed_;
      if (options_.verbose)
        warn(std::string("skipped ") + (skipped->malformed ? "a malformed" : "a foreign") + " datagram from " +
             r.peer.to_string() + " on " + source_name(listener.source) + ": " + escape_text(skipped->reason));
      continue;
    }
    emit(table_.merge(std::get<Sighting>(decoded), std::chrono::system_clock::now()));
  }
}

void Run::finish() {
  flush(Steady::now(), true);
  const std::vector<Machine> machines = table_.sorted();
  if (!options_.watch || options_.format == OutputFormat::table) {
    switch (options_.format) {
      case OutputFormat::table:
        if (!machines.empty()) {
          if (options_.watch) out("\n");
          const auto width = options_.wide ? std::nullopt : terminal_width();
          const FormattedTable table = format_table(machines, TableStyle{width, colour_, options_.columns});
          out(table.text);
          // Said on standard error, where warnings go: the operator learns
          // that there is more to see and how, and standard output keeps
          // only the table.
          if (!table.left_out.empty()) {
            std::string names;
            for (Column c : table.left_out) names += (names.empty() ? "" : ", ") + std::string(column_header(c));
            warn("left out " + names + " to fit " + std::to_string(*width) +
                 " columns; --wide or --columns shows them");
          }
        }
        break;
      case OutputFormat::json:
        for (const Machine& m : machines) out(json_line(m));
        break;
      case OutputFormat::csv:
        out(csv_header(options_.columns.value_or(all_columns())));
        for (const Machine& m : machines) out(csv_row(m, options_.columns.value_or(all_columns())));
        break;
    }
  }
  if (machines.empty() && !options_.watch) warn("no machine found");
  if (options_.verbose)
    warn("heard " + std::to_string(heard_) + " datagrams; skipped " + std::to_string(skipped_) + " (" +
         std::to_string(malformed_) + " malformed)");
}

int Run::run() {
  std::signal(SIGPIPE, SIG_IGN);
  if (!set_up()) return options_.interface_name && interfaces_.empty() ? 2 : 1;

  const Steady::time_point start = Steady::now();
  const Steady::time_point deadline = options_.watch ? Steady::time_point::max() : start + options_.timeout;
  std::size_t probes_sent = 0;
  auto next_probe = [&]() -> std::optional<Steady::time_point> {
    if (!options_.probe) return std::nullopt;
    if (probes_sent < PROBE_OFFSETS.size()) return start + PROBE_OFFSETS[probes_sent];
    if (!options_.watch) return std::nullopt;
    return start + PROBE_OFFSETS.back() + options_.interval * (probes_sent - PROBE_OFFSETS.size() + 1);
  };
  Steady::time_point next_expiry = start + EXPIRY_CHECK;

  std::vector<pollfd> fds;
  for (const Listener& l : listeners_) fds.push_back(pollfd{l.socket.fd(), POLLIN, 0});
  if (signals_) fds.push_back(pollfd{signals_.get(), POLLIN, 0});
  const std::size_t served_at = fds.size();  // the HTTP server's, rebuilt each turn
  const http::Handler handler = [this](const http::Request& r) { return answer(r); };

  // Whatever waits in the sockets is read before the window closes and
  // before anything is declared gone: a process that was not scheduled for
  // a while must not mistake its own delay for silence on the network.
  auto drain_all = [&] {
    for (Listener& l : listeners_) drain(l);
  };
  while (!output_broken_) {
    Steady::time_point now = Steady::now();
    if (now >= deadline) {
      drain_all();
      break;
    }
    if (auto p = next_probe(); p && now >= *p) {
      send_probes();
      ++probes_sent;
      continue;
    }
    flush(now);
    if (options_.watch && now >= next_expiry) {
      drain_all();
      emit(table_.expire(std::chrono::system_clock::now(), options_.gone_after));
      next_expiry = now + EXPIRY_CHECK;
    }
    Steady::time_point wake = options_.watch ? next_expiry : deadline;
    if (auto p = next_probe()) wake = std::min(wake, *p);
    if (!pending_.empty()) wake = std::min(wake, pending_.front().due);
    fds.resize(served_at);
    if (server_) {
      server_->add_poll_fds(fds);
      if (auto d = server_->next_deadline()) wake = std::min(wake, *d);
    }
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
    const int n = ::poll(fds.data(), fds.size(), static_cast<int>(std::clamp<long long>(wait, 0, 60000)));
    if (n < 0 && errno != EINTR) {
      warn("poll failed: " + Error::from_errno(errno).text);
      break;
    }
    if (server_) server_->service(std::span(fds).subspan(served_at), handler, Steady::now());
    if (n <= 0) continue;
    if (signals_ && (fds[served_at - 1].revents & POLLIN) != 0) break;
    for (std::size_t i = 0; i < listeners_.size(); ++i)
      if ((fds[i].revents & (POLLIN | POLLERR)) != 0) drain(listeners_[i]);
  }
  finish();
  return found_any_ ? 0 : 1;
}

}  // namespace

int run_finder(const FindOptions& options) { return Run(options).run(); }

}  // namespace corvos::find
