#pragma once

#include <chrono>
#include <optional>

// Tells from a run of looks whether a lock or a wake-up that a live process holds for
// microseconds has been held at every look for long: a holder found holding it so is taken for
// dead. Long enough counts looks as well as time: five looks or more, each at least a quarter of
// 2 s after the last one counted, so that the counted looks span 2 s. A process paused for a
// while (stopped, suspended, starved of time) thus adds one counted look, and cannot condemn a
// holder that it saw held only before and after its pause. Time comes from the caller, so that
// the rule is tried with any clock.
class hold_watch {
 public:
  using clock = std::chrono::steady_clock;
  using time_point = clock::time_point;

  explicit constexpr hold_watch(clock::duration longest_hold = std::chrono::seconds(2),
                                int looks = 5)
      : spacing_(looks > 1 ? longest_hold / (looks - 1) : longest_hold),
        looks_needed_(looks > 1 ? looks : 2) {}

  // Records a look at `now` that found the thing held; true when it has been held long enough
  // to take its holder for dead.
  bool held_too_long(time_point now);
  // Records a look that found the thing free: the count starts again.
  void found_free() {
    looks_counted_ = 0;
    last_counted_.reset();
  }

 private:
  clock::duration spacing_;
  int looks_needed_;
  int looks_counted_ = 0;
  std::optional<time_point> last_counted_;
};
