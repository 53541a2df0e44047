// What one responder pass costs on loopback: dismissing datagrams that are
// not requests (the figure behind MAX_DATAGRAMS_PER_PASS) against answering
// requests, each of which takes an identity snapshot and sends two replies.
#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/udp_socket.h"
#include "discovery/ip_reporter.h"
#include "logging/logger.h"

namespace corvos {
namespace {

constexpr std::uint32_t LOOPBACK = make_ipv4(127, 0, 0, 1);

UdpSocket bound_loopback() {
  auto s = UdpSocket::open();
  if (!s || !s.value().bind({LOOPBACK, 0})) std::abort();
  return std::move(s.value());
}

class NullSink final : public log::LogSink {
 public:
  void write_line(std::string_view) override {}
};

// Each iteration queues state.range(0) copies of `payload` (not timed) and
// times the one pass that reads them.
// A budget that never runs out, for passes that answer everything.
constexpr BudgetRule UNLIMITED{1 << 30, std::chrono::milliseconds(1), std::chrono::milliseconds(0)};

void run_passes(benchmark::State& state, const std::string& payload, BudgetRule rule = UNLIMITED) {
  UdpSocket listener = bound_loopback();
  UdpSocket client = bound_loopback();
  if (!listener.set_nonblocking() || !listener.set_packet_info(true) || !client.set_nonblocking()) std::abort();
  const int room = 1 << 20;
  ::setsockopt(listener.fd(), SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  const Ipv4Endpoint to = listener.local_endpoint().value();
  NullSink sink;
  log::Logger logger(log::LogFilter::from_env_value("info"), false, system_clock(), sink);
  const IdentitySources sources;  // the real machine
  SenderBudget budget(rule);
  const ReporterContext context{sources, logger, system_clock(), budget, {}};
  const std::optional<std::string> model = "Antminer S19j Pro";
  const auto count = state.range(0);
  for (auto _ : state) {
    state.PauseTiming();
    for (int64_t i = 0; i < count; ++i) (void)client.send_to(text_bytes(payload), to);
    state.ResumeTiming();
    serve_ip_reporter(listener, model, context);
    state.PauseTiming();
    std::array<std::uint8_t, 2048> buffer{};
    while (client.receive_from(buffer)) {
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * count);
}

void BM_PassOfAnnouncements(benchmark::State& state) {
  run_passes(state, "Antminer S19j Pro,192.168.1.21,AA:BB:CC:DD:EE:01");
}
BENCHMARK(BM_PassOfAnnouncements)->Arg(256)->Unit(benchmark::kMicrosecond);

void BM_PassOfRequests(benchmark::State& state) { run_passes(state, "who is there?"); }
BENCHMARK(BM_PassOfRequests)->Arg(16)->Unit(benchmark::kMicrosecond);

// A flooding sender past its budget: each request is read, judged and
// dismissed, like an announcement.
void BM_PassOverBudget(benchmark::State& state) { run_passes(state, "who is there?", BudgetRule{}); }
BENCHMARK(BM_PassOverBudget)->Arg(256)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace corvos
