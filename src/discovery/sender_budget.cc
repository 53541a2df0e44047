/*
 * Keeps a token bucket per sender in a fixed array. charge asks entry_for for the sender's entry,
 * found or newly made, evicting the least recently heard once the table is full, then judges the
 * request by the entry's overdrawn flag and its full_at instant. budget_reason turns a verdict
 * into event text.
 */
#include "discovery/sender_budget.h"

#include <algorithm>

namespace corvos {

std::string_view budget_reason(BudgetVerdict verdict) {
  switch (verdict) {
    case BudgetVerdict::answer: return "answered";
    case BudgetVerdict::spent: return "budget spent";
    case BudgetVerdict::not_quiet: return "overdrawn, not yet quiet";
  }
  // Reached only for a value outside the three enumerators.
  return "budget spent";
}

bool SenderBudget::tracks(std::uint32_t sender) const {
  return std::any_of(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(used_),
                     [&](const Entry& e) { return e.sender == sender; });
}

// A new entry's full_at is `now`, so it starts with a full bucket. Eviction only happens once
// used_ equals CAPACITY, so searching the whole array covers only entries in use.
SenderBudget::Entry& SenderBudget::entry_for(std::uint32_t sender, Clock::Instant now) {
  const auto end = entries_.begin() + static_cast<std::ptrdiff_t>(used_);
  if (const auto found = std::find_if(entries_.begin(), end, [&](const Entry& e) { return e.sender == sender; });
      found != end) {
    return *found;
  }
  Entry* slot = nullptr;
  if (used_ < CAPACITY) {
    slot = &entries_[used_++];
  } else {
    slot = &*std::min_element(entries_.begin(), entries_.end(),
                              [](const Entry& a, const Entry& b) { return a.last_heard < b.last_heard; });
  }
  *slot = Entry{sender, false, now, now};
  return *slot;
}

BudgetVerdict SenderBudget::charge(std::uint32_t sender, Clock::Instant now) {
  Entry& e = entry_for(sender, now);
  // last_heard is updated even for a request that is refused, so a sender that keeps asking never
  // builds up the quiet period.
  const Clock::Instant previous = e.last_heard;
  e.last_heard = now;
  if (e.overdrawn) {
    if (now - previous < rule_.quiet) return BudgetVerdict::not_quiet;
    e.overdrawn = false;
  }
  // The bucket holds burst - (full_at - now) / refill answers.
  const Clock::Instant from = std::max(e.full_at, now);
  // With burst 8 and refill 500 ms, eight answers at one instant move full_at to now + 4000 ms;
  // the ninth sees 4000 > 3500 and is spent.
  if (from - now > rule_.refill * (rule_.burst - 1)) {
    e.overdrawn = true;
    return BudgetVerdict::spent;
  }
  e.full_at = from + rule_.refill;
  return BudgetVerdict::answer;
}

}  // namespace corvos
