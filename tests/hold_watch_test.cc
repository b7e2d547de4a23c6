#include "channel/hold_watch.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// Looks at the lock at these moments (in ms from the first), finding it held (or free, for the
// moments in `free_at`); the first look after which the holder seems dead, or -1.
struct watch_case {
  const char* shown;
  std::vector<int> looks;
  std::vector<int> free_at;
  int condemned_at;
};

// The rule with its production figures: five looks, spread over 2 s.
const watch_case watch_cases[] = {
    {"held at every look for 2 s", {0, 500, 1000, 1500, 2000}, {}, 2000},
    {"looked at often, for 2 s", {0, 10, 20, 500, 510, 1000, 1500, 1990, 2000, 2010}, {}, 2000},
    {"held just short of 2 s", {0, 500, 1000, 1500, 1999}, {}, -1},
    {"two looks around a long pause", {0, 60000}, {}, -1},
    {"four quick looks, then a pause", {0, 1, 2, 3, 60000}, {}, -1},
    {"looks before and after a pause", {0, 500, 1000, 60000, 60001}, {}, -1},
    {"a pause after four spread looks", {0, 500, 1000, 1500, 60000}, {}, 60000},
    {"free once in between", {0, 500, 1000, 1500, 1600, 2000, 2500, 3000, 3500}, {1600}, -1},
    {"free once, then held long enough", {0, 500, 1000, 1500, 2000, 2500, 3000}, {0}, 2500},
};

void PrintTo(const watch_case& c, std::ostream* out) { *out << c.shown; }

class hold_rule : public testing::TestWithParam<watch_case> {};

TEST_P(hold_rule, takes_the_holder_for_dead_only_after_five_looks_over_two_seconds) {
  const auto& c = GetParam();
  hold_watch watch;
  const hold_watch::time_point start{};
  int condemned_at = -1;
  for (int moment : c.looks) {
    if (std::find(c.free_at.begin(), c.free_at.end(), moment) != c.free_at.end()) {
      watch.found_free();
    } else if (watch.held_too_long(start + std::chrono::milliseconds(moment)) && condemned_at < 0) {
      condemned_at = moment;
    }
  }
  EXPECT_EQ(condemned_at, c.condemned_at) << c.shown;
}

INSTANTIATE_TEST_SUITE_P(hold_watch, hold_rule, testing::ValuesIn(watch_cases));

// Looks made by a loop that pauses between them, on a clock that the pause moves: the rule as the
// listener and the sender run it, in milliseconds of simulated time.
TEST(hold_watch, polling_loop_condemns_a_holder_held_for_ever_in_the_rule_s_time) {
  struct loop_case {
    hold_watch::clock::duration longest_hold;
    std::chrono::milliseconds pause;
  };
  for (const auto& c : {loop_case{20ms, 1ms}, loop_case{20ms, 10ms}, loop_case{2s, 10ms}}) {
    hold_watch watch(c.longest_hold);
    hold_watch::time_point now{};
    const auto start = now;
    int looks = 0;
    while (!watch.held_too_long(now)) {
      now += c.pause;
      ++looks;
      ASSERT_LT(looks, 100000);
    }
    EXPECT_GE(now - start, c.longest_hold);
    EXPECT_LT(now - start, c.longest_hold + 5 * c.pause);
  }
}

}  // namespace
