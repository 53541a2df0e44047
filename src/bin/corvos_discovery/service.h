// The service: start-up after the command line, and the loop that sends the
// periodic and button-triggered bursts and answers IP Reporter requests.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <type_traits>

#include "base/clock.h"
#include "base/result.h"
#include "base/udp_socket.h"
#include "bin/corvos_discovery/button_watcher.h"
#include "discovery/burst.h"
#include "discovery/ip_reporter.h"
#include "discovery/options.h"
#include "identity/device_identity.h"
#include "logging/logger.h"

namespace corvos {

// Where the service reads, sleeps, logs, listens and sends. The clock and
// the logger must outlive the service.
struct ServiceEnvironment {
  IdentitySources sources;
  Clock& clock;
  log::Logger& logger;
  std::span<const BurstTarget> targets = DISCOVERY_TARGETS;
  Ipv4Endpoint listen{0, IP_REPORTER_PORT};
  std::filesystem::path root = "/";  // where the button's "/sys" is looked for
  InterfaceLookup interfaces = {};   // empty: local_ipv4_networks()
  // Sends one burst; empty: send_discovery_burst over the fields above.
  std::function<Status()> burst = {};
};

class Service {
 public:
  // Binds the listening socket (no address reuse), makes it non-blocking,
  // asks for each datagram's destination and a larger receive queue, logs "listening for Bitmain IP
  // Reporter discovery requests", creates the button watcher when the options
  // name a GPIO, and makes the first periodic burst due at once (none with an
  // interval of 0). Fails with the socket's error; nothing is logged then and
  // the socket is closed.
  static Result<Service> start(const Options& options, ServiceEnvironment environment);

  // One pass: the periodic burst if due, the button, one responder pass, the
  // 200 ms pause.
  void run_pass();
  // Passes forever; the process is ended from outside.
  [[noreturn]] void run();

  // When the next periodic burst is due; nothing when none ever will be.
  std::optional<Clock::Instant> periodic_deadline() const { return deadline_; }
  const UdpSocket& socket() const { return socket_; }

 private:
  Service(const Options& options, ServiceEnvironment environment, UdpSocket socket);
  Status burst();

  Options options_;
  ServiceEnvironment env_;
  UdpSocket socket_;
  std::optional<ButtonWatcher> watcher_;
  std::optional<Clock::Instant> deadline_;
  SenderBudget budget_;
};

// `now` plus `interval`, or nothing when the sum lies beyond what the clock
// can represent.
std::optional<Clock::Instant> instant_after(Clock::Instant now, Seconds interval);

// Everything after the command line: one burst under "--once" (exit status 0
// or 1), else the service until the process is stopped (exit status 1 when it
// cannot start). Failures are logged as "discovery service exited with error".
int run_service(const Options& options);

}  // namespace corvos
