// How many requests each sender gets answered: a token bucket per sender
// address, in a table of fixed size that allocates nothing.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/clock.h"

namespace corvos {

// The numbers of the budget (see the README for why these).
struct BudgetRule {
  // Answers a sender may have in quick succession: a corvos-find run asks up
  // to 6 times within 1.5 s (3 probes, each to two broadcast addresses).
  int burst = 8;
  // One answer comes back to the bucket this often: 2 a second, twice what
  // Bitmain's tool asks and what corvos-find asks at its shortest interval.
  std::chrono::milliseconds refill{500};
  // How long a sender that asked beyond its bucket must stay silent before
  // it is answered again. A peer that answers what it receives falls silent
  // as soon as it is no longer answered.
  std::chrono::milliseconds quiet{2000};
};

enum class BudgetVerdict : std::uint8_t {
  answer,     // charged one answer
  spent,      // the bucket is empty: the sender is overdrawn from now on
  not_quiet,  // overdrawn, and heard again before it was quiet for long enough
};

// The reason text of a dismissed request's DEBUG event.
std::string_view budget_reason(BudgetVerdict verdict);

class SenderBudget {
 public:
  // Senders tracked at once. A table that is full forgets the sender heard
  // least recently to make room.
  static constexpr std::size_t CAPACITY = 64;

  explicit SenderBudget(BudgetRule rule = {}) : rule_(rule) {}

  // Charges one answer to `sender` (an IPv4 address, host byte order) at
  // `now`, which never goes back. A sender not in the table starts with a
  // full bucket.
  BudgetVerdict charge(std::uint32_t sender, Clock::Instant now);

  // Senders in the table.
  std::size_t size() const { return used_; }
  bool tracks(std::uint32_t sender) const;

 private:
  struct Entry {
    std::uint32_t sender = 0;
    bool overdrawn = false;
    // When the bucket is full again: each answer moves it one refill period
    // later, and the bucket holds `burst` periods. Keeping the instant in
    // place of a count refills the bucket without touching it.
    Clock::Instant full_at{};
    Clock::Instant last_heard{};
  };

  Entry& entry_for(std::uint32_t sender, Clock::Instant now);

  BudgetRule rule_;
  std::array<Entry, CAPACITY> entries_{};
  std::size_t used_ = 0;
};

}  // namespace corvos
