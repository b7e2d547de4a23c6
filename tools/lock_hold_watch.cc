/*
 * Counts spaced sightings of a held lock until there are enough to presume its holder dead.
 */
#include "tools/lock_hold_watch.h"

// With 2 s and 5 looks the spacing is 500 ms, as five looks have four gaps.
lock_hold_watch::lock_hold_watch(clock::duration longest_hold, std::size_t looks)
    : spacing_(looks > 1 ? longest_hold / static_cast<clock::rep>(looks - 1) : longest_hold),
      looks_needed_(looks > 1 ? looks : 2) {}

bool lock_hold_watch::holder_seems_dead(bool held_now, clock::time_point now) {
  if (!held_now) {
    looks_counted_ = 0;
    last_counted_.reset();
    return false;
  }
  // A look that comes too early is not counted, yet still gets the current verdict.
  if (!last_counted_ || now - *last_counted_ >= spacing_) {
    ++looks_counted_;
    last_counted_ = now;
  }
  return looks_counted_ >= looks_needed_;
}
