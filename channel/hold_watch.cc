/*
 * Counts well-spaced looks until enough found it held.
 */
#include "channel/hold_watch.h"

bool hold_watch::held_too_long(time_point now) {
  // The first look counts at once; closer ones don't.
  if (!last_counted_ || now - *last_counted_ >= spacing_) {
    ++looks_counted_;
    last_counted_ = now;
  }
  return looks_counted_ >= looks_needed_;
}
