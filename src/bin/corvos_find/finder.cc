#include "bin/corvos_find/finder.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <unordered_set>
#include <utility>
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

// A round of queries: the first, then up to two more, each this long after
// the one before and only when something is still missing (a board in the
// middle of a burst answers up to about 1.2 s late). Every board thus gets
// at most three queries per round.
constexpr std::array<std::chrono::milliseconds, 2> FOLLOW_UP_GAPS{std::chrono::milliseconds{500},
                                                                 std::chrono::milliseconds{700}};
// Follow-up queries go to each machine that still lacks a column, up to
// this many; beyond that (or when answers were lost), one broadcast.
constexpr std::size_t MOST_UNICAST_QUERIES = 64;
constexpr std::chrono::seconds EXPIRY_CHECK{1};
// How long the last events and the table may take to be written after
// SIGINT or SIGTERM, to an output that is slow to read them.
constexpr std::chrono::seconds STOP_GRACE{2};
// A machine's first datagrams come together (the two replies to a probe;
// the report line, beacon and announcement of one burst cycle): its
// "appeared" line waits this long, to show what they said between them.
constexpr std::chrono::milliseconds APPEAR_SETTLE{300};
// Datagrams read from one socket before the others get their turn.
constexpr int DRAIN_LIMIT = 256;
// Large enough for any IPv4 UDP datagram.
constexpr std::size_t BUFFER_SIZE = 65536;

enum class Source { probe, report, beacon, mdns };

// SIGINT and SIGTERM set this and write a byte to the self-pipe. They are
// installed without SA_RESTART, so a write to a standard output nobody
// reads returns at once when one comes.
volatile std::sig_atomic_t stop_signal = 0;
int stop_pipe_write = -1;

extern "C" void on_stop_signal(int signal) {
  stop_signal = signal;
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(stop_pipe_write, &byte, 1);
  errno = saved;
}

struct Listener {
  Source source;
  std::uint16_t port;
  UdpSocket socket;
  // When the socket was last read empty: whatever is read after it arrived
  // after it.
  Steady::time_point emptied = Steady::now();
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

// What a board sends back to the probe: the two IP Reporter replies, or,
// from a daemon that knows the query, its beacon and its announcement.
Decoded decode_probe_reply(std::span<const std::uint8_t> data) {
  const bool beacon = !data.empty() && data[0] == '{';
  const bool dns_response = data.size() >= 12 && (data[2] & 0x80) != 0;
  if (!beacon && !dns_response) return decode_reporter_datagram(data, Channel::reply);
  Decoded decoded = beacon ? decode_beacon(data) : decode_mdns(data);
  if (auto* sighting = std::get_if<Sighting>(&decoded)) sighting->channel = Channel::reply;
  return decoded;
}

Decoded decode(Source source, std::span<const std::uint8_t> data) {
  switch (source) {
    case Source::probe: return decode_probe_reply(data);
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
  // Lists the interfaces that are up; joins the mDNS group and adds probe
  // targets for those not seen before. Under --watch this runs again before
  // every round, for interfaces that come later (a dock, a VPN).
  void update_interfaces(bool first);
  void send_queries(bool follow_up);
  bool follow_up_needed() const;
  void drain(Listener& listener);
  void emit(const std::vector<FindEvent>& events);
  // Prints the queued events that are due (all of them with `all`).
  void flush(Steady::time_point now, bool all = false);
  void out(std::string_view text);
  void finish();

  const FindOptions& options_;
  const bool colour_;
  std::vector<NamedInterfaceAddress> interfaces_;
  std::vector<unsigned> joined_;  // interfaces the mDNS listener joined the group on
  std::optional<unsigned> only_index_;
  std::vector<Listener> listeners_;
  Listener* probe_ = nullptr;
  Listener* mdns_ = nullptr;
  std::vector<ProbeTarget> targets_;
  UniqueFd stop_read_, stop_write_;
  MachineTable table_;
  std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(BUFFER_SIZE);
  bool found_any_ = false;
  bool output_broken_ = false;
  std::string output_error_;
  std::size_t heard_ = 0, skipped_ = 0, malformed_ = 0;
  // The round of queries under way: addresses that answered it, and the
  // probe socket's drop count when it began.
  std::unordered_set<std::string> answered_;
  std::optional<std::uint32_t> drops_at_round_;
  std::size_t queries_sent_ = 0;
  std::optional<Steady::time_point> stop_deadline_;  // the output's grace after a stop signal
  bool output_abandoned_ = false;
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

void Run::update_interfaces(bool first) {
  auto listed = local_ipv4_interfaces();
  if (!listed) {
    if (first) warn("cannot list the network interfaces: " + listed.error().text);
    return;
  }
  interfaces_.clear();
  for (NamedInterfaceAddress& i : listed.value())
    if (i.up && (!options_.interface_name || i.name == *options_.interface_name)) interfaces_.push_back(std::move(i));

  if (mdns_ != nullptr) {
    for (const NamedInterfaceAddress& i : interfaces_) {
      if (!i.multicast || std::find(joined_.begin(), joined_.end(), i.index) != joined_.end()) continue;
      if (auto s = join_mdns_group(mdns_->socket, i); !s) {
        if (first || options_.verbose) warn("cannot join 224.0.0.251 on " + escape_text(i.name) + ": " + s.error().text);
      } else {
        joined_.push_back(i.index);
        if (!first && options_.verbose) warn("joined 224.0.0.251 on " + escape_text(i.name));
      }
    }
    if (first && joined_.empty()) warn("joined 224.0.0.251 on no interface: mDNS announcements will not be heard");
  }

  if (probe_ == nullptr) return;
  // One query per segment: 255.255.255.255 out of each interface (left to
  // the routes it would leave by one of them only, or by none without a
  // default route). Every board of the segment hears it once.
  std::vector<ProbeTarget> targets;
  const Ipv4Endpoint limited{make_ipv4(255, 255, 255, 255), IP_REPORTER_PORT};
  for (const NamedInterfaceAddress& i : interfaces_) {
    if (i.loopback || !i.broadcast || *i.broadcast == i.address) continue;
    if (std::none_of(targets.begin(), targets.end(),
                     [&](const ProbeTarget& t) { return t.interface_index == i.index; }))
      targets.push_back(ProbeTarget{limited, i.index, i.name});
  }
  if (targets.empty()) targets.push_back(ProbeTarget{limited, only_index_, {}});
  auto same = [](const ProbeTarget& a, const ProbeTarget& b) {
    return a.to == b.to && a.interface_index == b.interface_index;
  };
  const bool changed = targets.size() != targets_.size() ||
                       !std::equal(targets.begin(), targets.end(), targets_.begin(), same);
  targets_ = std::move(targets);
  if (options_.verbose && changed) {
    std::string list;
    for (const ProbeTarget& t : targets_) {
      list += (list.empty() ? "" : ", ") + t.to.to_string();
      if (!t.via.empty()) list += " via " + escape_text(t.via);
    }
    warn("probing " + list);
  }
}

bool Run::set_up() {
  constexpr std::array<std::tuple<Source, std::uint16_t, std::uint32_t>, 3> PORTS{
      {{Source::report, IP_REPORTER_PORT, 0}, {Source::beacon, BEACON_PORT, 0}, {Source::mdns, MDNS_PORT, MDNS_GROUP}}};
  // The probe socket first: its queue takes a whole farm's answers at once,
  // so it is read before the others.
  listeners_.reserve(PORTS.size() + 1);
  if (options_.probe) {
    if (auto socket = open_probe_socket(); !socket)
      warn("cannot open the probe socket, listening only: " + socket.error().text);
    else
      listeners_.push_back(Listener{Source::probe, 0, std::move(socket.value())});
  }
  for (const auto& [source, port, address] : PORTS) {
    auto socket = open_listener(port, address);
    if (!socket) {
      warn("cannot listen on UDP port " + std::to_string(port) + ", going on without it: " + socket.error().text);
      continue;
    }
    listeners_.push_back(Listener{source, port, std::move(socket.value())});
  }
  for (Listener& l : listeners_) {
    // Without it a datagram counts as heard when it is read.
    [[maybe_unused]] const Status timed = l.socket.set_receive_time(true);
    if (l.source == Source::probe) probe_ = &l;
    if (l.source == Source::mdns) mdns_ = &l;
  }

  update_interfaces(true);
  if (options_.interface_name) {
    if (interfaces_.empty()) {
      warn("no interface named " + escape_text(*options_.interface_name) + " is up with an IPv4 address");
      return false;
    }
    only_index_ = interfaces_.front().index;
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

  int ends[2];
  if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) {
    warn("cannot watch for SIGINT and SIGTERM: " + Error::from_errno(errno).text);
    return true;
  }
  stop_read_.reset(ends[0]);
  stop_write_.reset(ends[1]);
  stop_pipe_write = ends[1];
  struct sigaction action{};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a blocked write returns
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  return true;
}

// Whether a follow-up query is worth sending: answers were lost in the
// probe socket's queue, nothing answered at all, or a machine heard lacks a
// column or has not answered this round.
bool Run::follow_up_needed() const {
  if (probe_ == nullptr) return false;
  if (drops_at_round_ && receive_drops(probe_->socket).value_or(0) != *drops_at_round_) return true;
  if (answered_.empty()) return true;
  for (const Machine& m : table_.sorted())
    if (MachineTable::incomplete(m) || (m.ip && !answered_.contains(*m.ip))) return true;
  return false;
}

void Run::send_queries(bool follow_up) {
  if (probe_ == nullptr) return;
  std::vector<ProbeTarget> to;
  if (follow_up && (!drops_at_round_ || receive_drops(probe_->socket).value_or(0) == *drops_at_round_) &&
      !answered_.empty()) {
    // Nothing was lost in our queue: ask only the machines that still lack
    // something, one by one, unless there are many.
    for (const Machine& m : table_.sorted()) {
      if (!m.ip || !parse_dotted_quad(*m.ip)) continue;
      if (!MachineTable::incomplete(m) && answered_.contains(*m.ip)) continue;
      to.push_back(ProbeTarget{{*parse_dotted_quad(*m.ip), IP_REPORTER_PORT}, std::nullopt, {}});
      if (to.size() > MOST_UNICAST_QUERIES) break;
    }
    if (to.size() > MOST_UNICAST_QUERIES) to = targets_;
  } else {
    to = targets_;
  }
  if (!follow_up) {
    answered_.clear();
    drops_at_round_ = receive_drops(probe_->socket);
  }
  ++probes_;
  last_probe_ = std::chrono::system_clock::now();
  for (const ProbeTarget& t : to) {
    SendVia via;
    via.interface_index = t.interface_index;
    ++queries_sent_;
    if (auto s = probe_->socket.send_to(text_bytes(PROBE_TEXT), t.to, via); !s && options_.verbose)
      warn("probe to " + t.to.to_string() + " failed: " + s.error().text);
  }
  if (options_.verbose && follow_up) warn("follow-up query to " + std::to_string(to.size()) + " destinations");
}

void Run::emit(const std::vector<FindEvent>& events) {
  const Steady::time_point now = Steady::now();
  for (const FindEvent& e : events) {
    const bool appeared = e.kind == FindEvent::Kind::appeared;
    if (appeared) found_any_ = true;
    if (options_.watch) pending_.push_back(Pending{appeared ? now + APPEAR_SETTLE : now, e});
  }
}

// Writes all of `text` unless a stop signal comes or the output fails.
// The wait for a writable output also watches the self-pipe, so a reader
// that stalls the output cannot hold off SIGINT and SIGTERM.
void Run::out(std::string_view text) {
  while (!text.empty() && !output_broken_) {
    if (stop_signal != 0) {
      // Stopping: the rest is written while the output takes it, for a
      // short while at most.
      if (output_abandoned_) return;
      if (!stop_deadline_) stop_deadline_ = Steady::now() + STOP_GRACE;
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*stop_deadline_ - Steady::now()).count();
      pollfd p{1, POLLOUT, 0};
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) != 1) {
        output_abandoned_ = true;
        return;
      }
    } else if (stop_read_) {
      std::array<pollfd, 2> p{{{1, POLLOUT, 0}, {stop_read_.get(), POLLIN, 0}}};
      if (::poll(p.data(), p.size(), -1) < 0 && errno != EINTR) return;
      if ((p[0].revents & (POLLOUT | POLLERR | POLLHUP | POLLNVAL)) == 0) continue;
    }
    const ssize_t n = ::write(1, text.data(), std::min<std::size_t>(text.size(), 4096));
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      output_broken_ = true;
      output_error_ = Error::from_errno(errno).text;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void Run::flush(Steady::time_point now, bool all) {
  while (!pending_.empty() && (all || pending_.front().due <= now)) {
    FindEvent e = std::move(pending_.front().event);
    pending_.pop_front();
    if (e.kind == FindEvent::Kind::appeared || e.kind == FindEvent::Kind::announced)
      if (auto m = table_.find(e.machine)) e.machine = std::move(*m);
    if (server_) served_events_.add(e);  // the page's event list, as printed
    out(options_.format == OutputFormat::json ? event_json_line(e) : event_line(e, colour_));
  }
}

// When a datagram arrived, on the steady clock and the wall clock: what the
// kernel stamped it with, so that a finder that was not scheduled for a while
// (a loaded machine, SIGSTOP, a laptop's sleep) does not take its own delay
// for a machine's. The wall clock's stamp gives only the datagram's age, and
// that age is bounded by the last time the socket was read empty, so a step
// of the wall clock cannot move it further back.
std::pair<Steady::time_point, std::chrono::system_clock::time_point> arrival(const Listener& listener,
                                                                             const Datagram& d) {
  const Steady::time_point now = Steady::now();
  const auto wall = std::chrono::system_clock::now();
  if (!d.received_at) return {now, wall};
  const auto age = std::clamp<Steady::duration>(
      std::chrono::duration_cast<Steady::duration>(wall - *d.received_at), Steady::duration::zero(),
      now - listener.emptied);
  return {now - age, wall - std::chrono::duration_cast<std::chrono::system_clock::duration>(age)};
}

void Run::drain(Listener& listener) {
  for (int i = 0; i < DRAIN_LIMIT; ++i) {
    auto received = listener.socket.receive_from(buffer_);
    if (!received) {
      listener.emptied = Steady::now();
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
    Sighting& sighting = std::get<Sighting>(decoded);
    // A board without an address says 0.0.0.0: the datagram's source stands
    // in, unless it too is 0.0.0.0 (then the machine is known by MAC only).
    if (sighting.ip == "0.0.0.0" && r.peer.address != 0) {
      sighting.ip = format_ipv4(r.peer.address);
      if (options_.verbose)
        warn("a datagram from " + r.peer.to_string() + " on " + source_name(listener.source) +
             " says address 0.0.0.0: listed at its source address");
    }
    if (listener.source == Source::probe && sighting.ip) answered_.insert(*sighting.ip);
    const auto [heard, heard_wall] = arrival(listener, r);
    emit(table_.merge(sighting, heard, heard_wall));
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
         std::to_string(malformed_) + " malformed); sent " + std::to_string(queries_sent_) + " queries" +
         (probe_ != nullptr && receive_drops(probe_->socket).value_or(0) > 0
              ? "; the probe socket's queue dropped " + std::to_string(*receive_drops(probe_->socket))
              : ""));
}

int Run::run() {
  std::signal(SIGPIPE, SIG_IGN);
  if (!set_up()) return options_.interface_name && interfaces_.empty() ? 2 : 1;

  const Steady::time_point start = Steady::now();
  const Steady::time_point deadline = options_.watch ? Steady::time_point::max() : start + options_.timeout;
  // Every probe is scheduled from the moment the one before went out, not
  // from the start: a process that was stopped or a machine that slept
  // sends one round when it wakes, not every round it missed.
  constexpr Steady::time_point NEVER = Steady::time_point::max();
  Steady::time_point next_probe = options_.probe && probe_ != nullptr ? start : NEVER;
  std::size_t follow_ups = FOLLOW_UP_GAPS.size();  // of the current round
  Steady::time_point next_expiry = start + EXPIRY_CHECK;

  std::vector<pollfd> fds;
  for (const Listener& l : listeners_) fds.push_back(pollfd{l.socket.fd(), POLLIN, 0});
  if (stop_read_) fds.push_back(pollfd{stop_read_.get(), POLLIN, 0});
  const std::size_t served_at = fds.size();  // the HTTP server's, rebuilt each turn
  const http::Handler handler = [this](const http::Request& r) { return answer(r); };

  // Whatever waits in the sockets is read before the window closes and
  // before anything is declared gone: a process that was not scheduled for
  // a while must not mistake its own delay for silence on the network.
  auto drain_all = [&] {
    for (Listener& l : listeners_) drain(l);
  };
  while (!output_broken_ && stop_signal == 0) {
    Steady::time_point now = Steady::now();
    if (now >= deadline) {
      drain_all();
      break;
    }
    if (now >= next_probe) {
      drain_all();
      if (follow_ups == FOLLOW_UP_GAPS.size()) {
        if (options_.watch && queries_sent_ > 0) update_interfaces(false);
        send_queries(false);
        follow_ups = 0;
      } else if (follow_up_needed()) {
        send_queries(true);
        ++follow_ups;
      } else {
        follow_ups = FOLLOW_UP_GAPS.size();
      }
      now = Steady::now();
      if (follow_ups < FOLLOW_UP_GAPS.size())
        next_probe = now + FOLLOW_UP_GAPS[follow_ups];
      else if (options_.watch)
        next_probe = now + options_.interval;
      else
        next_probe = NEVER;
      continue;
    }
    emit(table_.settle(now, std::chrono::system_clock::now()));
    flush(now);
    if (options_.watch && now >= next_expiry) {
      drain_all();
      emit(table_.expire(Steady::now(), std::chrono::system_clock::now(), options_.gone_after));
      next_expiry = now + EXPIRY_CHECK;
    }
    Steady::time_point wake = options_.watch ? next_expiry : deadline;
    wake = std::min(wake, next_probe);
    if (!pending_.empty()) wake = std::min(wake, pending_.front().due);
    if (auto due = table_.next_settle()) wake = std::min(wake, *due);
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
    for (std::size_t i = 0; i < listeners_.size(); ++i)
      if ((fds[i].revents & (POLLIN | POLLERR)) != 0) drain(listeners_[i]);
  }
  finish();
  if (output_broken_) {
    warn("cannot write to standard output: " + output_error_);
    return 1;
  }
  return found_any_ ? 0 : 1;
}

}  // namespace

int run_finder(const FindOptions& options) { return Run(options).run(); }

}  // namespace corvos::find
