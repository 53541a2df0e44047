#include "discovery/sender_budget.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/udp_socket.h"

namespace corvos {
namespace {

using namespace std::chrono_literals;
using V = BudgetVerdict;

const Clock::Instant T0 = Clock::Instant{} + std::chrono::hours(1000);
constexpr std::uint32_t A = make_ipv4(192, 0, 2, 1);

// One sender's requests at the given offsets, and what each one gets.
TEST(SenderBudget, OneSender) {
  struct Step {
    std::chrono::milliseconds at;
    V want;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  std::vector<Step> eight_at_once(8, Step{0ms, V::answer});
  auto with = [](std::vector<Step> head, std::vector<Step> tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  const Case cases[] = {
      {"a burst of 8 at once, then spent", with(eight_at_once, {{0ms, V::spent}})},
      {"refill: one answer back every 500 ms", with(eight_at_once, {{500ms, V::answer}, {500ms, V::spent}})},
      {"overdrawn stays unanswered while it keeps asking, though the bucket refills",
       with(eight_at_once, {{0ms, V::spent}, {1900ms, V::not_quiet}, {3800ms, V::not_quiet}, {5700ms, V::not_quiet}})},
      {"quiet for 2 s: answered again, with what refilled meanwhile",
       with(eight_at_once, {{0ms, V::spent}, {2000ms, V::answer}, {2000ms, V::answer}, {2000ms, V::answer},
                            {2000ms, V::answer}, {2000ms, V::spent}})},
      {"1 a second for ever", [] {
         std::vector<Step> s;
         for (int i = 0; i < 600; ++i) s.push_back({std::chrono::milliseconds(1000 * i), V::answer});
         return s;
       }()},
      {"corvos-find: 6 within 1.2 s, then 2 a second (its shortest interval)", [] {
         std::vector<Step> s;
         for (int ms : {0, 300, 1200}) s.insert(s.end(), 2, Step{std::chrono::milliseconds(ms), V::answer});
         for (int i = 1; i < 600; ++i) s.insert(s.end(), 2, Step{std::chrono::milliseconds(1200 + 1000 * i), V::answer});
         return s;
       }()},
      {"corvos-find runs of 6 back to back every 3 s", [] {
         std::vector<Step> s;
         for (int run = 0; run < 200; ++run)
           for (int ms : {0, 300, 1200}) s.insert(s.end(), 2, Step{std::chrono::milliseconds(3000 * run + ms), V::answer});
         return s;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SenderBudget budget;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      ASSERT_EQ(budget.charge(A, T0 + c.steps[i].at), c.steps[i].want);
    }
  }
}

// A peer that answers each of the two replies of every answer: what it sends
// doubles with each 200 ms pass until the budget stops it, and then it falls
// silent for good. One that answers only one of the two keeps a steady 5 a
// second, faster than the refill, and ends too.
TEST(SenderBudget, EndsAnExchangeWithAPeerThatAnswers) {
  for (int echoes : {2, 1}) {
    SCOPED_TRACE(echoes);
    SenderBudget budget;
    int waiting = 1;
    int answered = 0;
    int pass = 0;
    for (; waiting > 0 && pass < 1000; ++pass) {
      int answered_now = 0;
      for (int i = 0; i < waiting; ++i) {
        if (budget.charge(A, T0 + std::chrono::milliseconds(200 * pass)) == V::answer) ++answered_now;
      }
      answered += answered_now;
      waiting = echoes * answered_now;
    }
    EXPECT_EQ(waiting, 0);
    EXPECT_LE(answered, echoes == 2 ? 10 : 24);
    // Long after, the peer is answered again like anyone.
    EXPECT_EQ(budget.charge(A, T0 + std::chrono::milliseconds(200 * pass) + 2s), V::answer);
  }
}

TEST(SenderBudget, SendersHaveBucketsOfTheirOwn) {
  SenderBudget budget;
  constexpr std::uint32_t B = make_ipv4(192, 0, 2, 2);
  for (int i = 0; i < 1000; ++i) budget.charge(A, T0 + std::chrono::milliseconds(i));
  for (int i = 0; i < 8; ++i) EXPECT_EQ(budget.charge(B, T0 + 1s), V::answer);
  EXPECT_EQ(budget.charge(A, T0 + 1s), V::not_quiet);
}

// The table never grows past its capacity: a new sender takes the place of
// the one heard least recently, which starts over with a full bucket when
// it comes back.
TEST(SenderBudget, FullTableEvictsTheStalest) {
  SenderBudget budget;
  const auto sender = [](std::size_t i) { return make_ipv4(10, 0, static_cast<unsigned>(i >> 8), static_cast<unsigned>(i & 0xFF)); };
  // The first sender overdraws, then every other one is heard once, later.
  for (int i = 0; i < 9; ++i) budget.charge(sender(0), T0);
  ASSERT_EQ(budget.charge(sender(0), T0), V::not_quiet);
  for (std::size_t i = 1; i < SenderBudget::CAPACITY; ++i) {
    EXPECT_EQ(budget.charge(sender(i), T0 + std::chrono::milliseconds(i)), V::answer);
  }
  EXPECT_EQ(budget.size(), SenderBudget::CAPACITY);
  // Sender 1 is heard again, so sender 0 is now the stalest.
  budget.charge(sender(1), T0 + 1s);
  EXPECT_EQ(budget.charge(sender(SenderBudget::CAPACITY), T0 + 1s), V::answer);
  EXPECT_EQ(budget.size(), SenderBudget::CAPACITY);
  EXPECT_FALSE(budget.tracks(sender(0)));
  EXPECT_TRUE(budget.tracks(sender(1)));
  // Then sender 2 is, and sender 0 comes back with a full bucket.
  EXPECT_EQ(budget.charge(sender(0), T0 + 1s), V::answer);
  EXPECT_FALSE(budget.tracks(sender(2)));
  // A flood of new senders keeps the table at its size.
  for (std::size_t i = 0; i < 10 * SenderBudget::CAPACITY; ++i) {
    budget.charge(sender(1000 + i), T0 + 2s + std::chrono::microseconds(i));
  }
  EXPECT_EQ(budget.size(), SenderBudget::CAPACITY);
}

}  // namespace
}  // namespace corvos
