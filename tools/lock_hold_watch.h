#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

// The listener's rule for a lock that names no holder it could ask about (a plain lock, as
// receivers built with Boost 1.74 make it, and the library's spin lock on Windows): a live holder
// holds it for microseconds, so one found holding it at every look for long enough is taken for
// dead. Long enough counts looks as well as time: at least `looks` looks, each at least a share
// of `longest_hold` after the last one counted, so that the looks span `longest_hold`. A listener
// paused for a while (stopped, or starved of time) thus adds one counted look, and cannot condemn
// a holder that it saw held only before and after its pause. Time comes from the caller, so that
// the rule is tried with any clock.
class lock_hold_watch {
 public:
  using clock = std::chrono::steady_clock;

  explicit lock_hold_watch(clock::duration longest_hold = std::chrono::seconds(2),
                           std::size_t looks = 5);

  // Records one look made at `now`; true when the lock has been held long enough to take its
  // holder for dead. A look that finds the lock free starts the count again.
  bool holder_seems_dead(bool held_now, clock::time_point now);

 private:
  clock::duration spacing_;
  std::size_t looks_needed_;
  std::size_t looks_counted_ = 0;
  std::optional<clock::time_point> last_counted_;
};
