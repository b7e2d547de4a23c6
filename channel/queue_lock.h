#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "channel/queue_layout.h"

// The queue's lock and its receivers' wake-up, acted on where they lie in the storage's mapping
// by this program's own code, following the protocol of the library's lock and condition on each
// platform, so that no word another process wrote into them can steer the system's library into
// an assertion, an illegal instruction or a write through a pointer it holds. Implemented once
// per platform.

// What a copy of the lock's words, taken with the header, says.
enum class lock_state {
  usable,       // a lock of the kind this build's library makes
  dead_holder,  // a robust lock that the system marked unusable: its holder died
  unknown,      // not a lock this build's library makes
};

// How a try to take the lock ended.
enum class lock_outcome {
  taken,
  held,         // a holder kept it for the whole wait
  dead_holder,  // the system says its holder died; the lock is left unusable for everyone
};

class queue_lock {
 public:
  // `header` is the queue header in the mapping, `copy` a copy of it.
  queue_lock(unsigned char* header, const unsigned char* copy);

  lock_state state() const { return state_; }
  // Whether the copy found the lock held.
  bool held_in_copy() const { return held_in_copy_; }

  // Whether the system itself reports a holder that died (a robust lock). Otherwise only a lock
  // found held for long can be taken for one that a dead holder left.
  bool reports_dead_holders() const { return robust_; }

  // Takes the lock, waiting at most `longest` for a holder to release it.
  lock_outcome take(std::chrono::milliseconds longest);
  void release();

 private:
  unsigned char* lock_;
  lock_state state_ = lock_state::unknown;
  bool robust_ = false;
  bool held_in_copy_ = false;
};

// Whether a copy of the header's receive condition is one this build's library makes, and
// consistent with the receivers the header counts as waiting.
bool receive_condition_is_known(const unsigned char* header_copy, std::size_t blocked_receivers);

// Whether a wake-up given to the receivers earlier is still pending, from one look at the words
// of `header`, the queue header in the mapping. Where the library emulates
// conditions (Windows), a notify waits for the previous one to be taken, so a receiver that died
// while it waited leaves a wake-up pending for ever. Always false where the system's own
// conditions are used.
bool receive_wake_up_pending(const unsigned char* header);

// Wakes one receiver waiting for a message, with the lock already released. A wake-up that does
// not end within 2 s is given up (on Linux the process then ends with status 0: the message is
// stored), leaving nothing held.
void wake_receiver(unsigned char* header);

// Tells from a run of looks whether a lock or a wake-up that a live process holds for
// microseconds has been held at every look for long: only after at least five looks spread over
// at least 2 s, so that a sender that was itself stopped for a while cannot condemn a holder in
// two looks.
class hold_watch {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  // Records a look at `now` that found the thing held; true when it was found held at every look
  // long enough.
  bool held_too_long(time_point now);
  // Records a look that found the thing free.
  void found_free() {
    held_since_.reset();
    looks_ = 0;
  }

 private:
  std::optional<time_point> held_since_;
  int looks_ = 0;
};

// The line that says what a dead holder of the queue's lock means.
inline constexpr char dead_lock_holder_reason[] =
    "the queue's lock is held by a process that seems to have died: the receiver must make a new "
    "queue";
