#include "channel/queue_lock.h"

namespace {

// A live holder holds the lock for microseconds; one found holding it this long, at this many
// looks, is taken for dead.
constexpr std::chrono::seconds longest_hold(2);
constexpr int fewest_looks = 5;

}  // namespace

bool hold_watch::held_too_long(time_point now) {
  if (!held_since_) held_since_ = now;
  ++looks_;
  return looks_ >= fewest_looks && now - *held_since_ >= longest_hold;
}
