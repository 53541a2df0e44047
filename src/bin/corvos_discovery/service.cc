#include "bin/corvos_discovery/service.h"

#include <cstdint>
#include <limits>
#include <utility>

#include "discovery/wire.h"

namespace corvos {

std::optional<Clock::Instant> instant_after(Clock::Instant now, Seconds interval) {
  using Duration = Clock::Instant::duration;
  static_assert(std::is_same_v<Duration::period, std::nano>);
  static_assert(std::is_same_v<Duration::rep, std::int64_t>);
  // The room left above `now`, computed in unsigned arithmetic so that it
  // cannot overflow whatever sign `now` has.
  const auto room = static_cast<std::uint64_t>(Clock::Instant::max().time_since_epoch().count()) -
                    static_cast<std::uint64_t>(now.time_since_epoch().count());
  constexpr std::uint64_t nanos_per_second = 1'000'000'000;
  if (interval.count() > room / nanos_per_second) return std::nullopt;
  return now + Duration(static_cast<std::int64_t>(interval.count() * nanos_per_second));
}

Result<Service> Service::start(const Options& options, ServiceEnvironment environment) {
  auto socket = UdpSocket::open();
  if (!socket) return socket.error();
  if (auto s = socket.value().bind(environment.listen); !s) return s.error();
  if (auto s = socket.value().set_nonblocking(); !s) return s.error();
  // The destination of each request tells a broadcast from a unicast.
  if (auto s = socket.value().set_packet_info(true); !s) return s.error();
  // Room for what arrives during a pause (see LISTEN_RECEIVE_BUFFER). The
  // kernel's default queue still works, so a refusal is not looked at.
  (void)socket.value().set_receive_buffer(LISTEN_RECEIVE_BUFFER);
  environment.logger.emit(log::events::ListeningForRequests{IP_REPORTER_PORT});
  return Service(options, std::move(environment), std::move(socket.value()));
}

Service::Service(const Options& options, ServiceEnvironment environment, UdpSocket socket)
    : options_(options), env_(std::move(environment)), socket_(std::move(socket)) {
  if (options_.button_gpio) watcher_.emplace(*options_.button_gpio, env_.clock, env_.logger, env_.root);
  if (options_.interval.count() != 0) deadline_ = env_.clock.now();
}

Status Service::burst() {
  if (env_.burst) return env_.burst();
  return send_discovery_burst(options_, BurstContext{env_.sources, env_.clock, env_.logger, env_.targets});
}

void Service::run_pass() {
  if (deadline_ && env_.clock.now() >= *deadline_) {
    if (auto s = burst(); !s) env_.logger.emit(log::events::PeriodicBurstFailed{s.error().text});
    // Due one interval after this burst ended, whether it went out or not;
    // a late pass never causes a catch-up burst.
    deadline_ = instant_after(env_.clock.now(), options_.interval);
  }
  if (watcher_ && watcher_->poll()) {
    env_.logger.emit(log::events::ButtonTriggeredBurst{watcher_->gpio_number()});
    if (auto s = burst(); !s) env_.logger.emit(log::events::ButtonBurstFailed{s.error().text});
  }
  serve_ip_reporter(socket_, options_.model,
                    ReporterContext{env_.sources, env_.logger, env_.clock, budget_, env_.interfaces, options_.api_port});
  env_.clock.sleep_for(CYCLE_PAUSE);
}

void Service::run() {
  for (;;) run_pass();
}

int run_service(const Options& options) {
  log::Logger& logger = log::logger();
  if (options.once) {
    if (auto s = send_discovery_burst(options); !s) {
      logger.emit(log::events::ServiceExitedWithError{s.error().text});
      return 1;
    }
    return 0;
  }
  auto service = Service::start(options, ServiceEnvironment{{}, system_clock(), logger});
  if (!service) {
    logger.emit(log::events::ServiceExitedWithError{service.error().text});
    return 1;
  }
  service.value().run();
}

}  // namespace corvos
