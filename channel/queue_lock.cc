/*
 * Declares a lock stuck after enough spaced looks: with 100 ms and 3 looks, those at 0, 50 and 100
 * ms count.
 */
#include "channel/queue_lock.h"

hold_watch::hold_watch(clock::duration longest_hold, int looks)
    : spacing_(looks > 1 ? longest_hold / (looks - 1) : longest_hold),
      looks_needed_(looks > 1 ? looks : 2) {}

// Looks closer together than the spacing add nothing, so a burst of calls counts once.
bool hold_watch::held_too_long(time_point now) {
  if (!last_counted_ || now - *last_counted_ >= spacing_) {
    ++looks_counted_;
    last_counted_ = now;
  }
  return looks_counted_ >= looks_needed_;
}
