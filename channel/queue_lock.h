#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "channel/lock_words.h"
#include "channel/queue_layout.h"

// The queue's lock and its receivers' wake-up, acted on where they lie in the storage's mapping
// by this program's own code, following the protocol of the library's lock and condition on each
// platform, so that no word another process wrote into them can steer the system's library into
// an assertion, an illegal instruction or a write through a pointer it holds. Implemented once
// per platform.

// How a try to take the lock ended.
enum class lock_outcome {
  taken,
  held,         // a holder kept it for the whole wait
  dead_holder,  // the system says its holder died; the lock is left unusable for everyone
};

class queue_lock {
 public:
  // `header` is the queue header in the mapping.
  explicit queue_lock(unsigned char* header);

  // Takes the lock, waiting at most `longest` for a holder to release it.
  lock_outcome take(std::chrono::milliseconds longest);
  void release();

 private:
  unsigned char* lock_;
  bool robust_ = false;
};

// What the lock in `header` (a copy of the queue header, or the mapping for one look) says, and
// whether it is robust; `word` is its futex or spin word, which changes at every take.
struct lock_look {
  lock_condition condition;
  bool robust;
  std::uint32_t word;
};
lock_look look_at_lock(const unsigned char* header);

// Whether a copy of the header's receive condition is one that this program can drive. Where the
// library emulates its conditions (Windows), the wake-up is this program's own code on their
// words, which must be such as the library leaves them. Where the system's C library keeps them
// (Linux), they are its business alone, and any is taken: their layout changes with the C
// library's updates, and a receiver changes them as it wakes, at moments no copy can tell.
bool receive_condition_is_known(const unsigned char* header_copy);

// Whether a wake-up given to the receivers earlier is still pending, from one look at the words
// of `header`, the queue header in the mapping. Where the library emulates
// conditions (Windows), a notify waits for the previous one to be taken, so a receiver that died
// while it waited leaves a wake-up pending for ever. Always false where the system's own
// conditions are used.
bool receive_wake_up_pending(const unsigned char* header);

// Wakes one receiver waiting for a message, with the lock already released. A wake-up that does
// not end within 2 s is given up, leaving nothing held. Unless the sender ends right after it
// (`then_ends`), what the wake-up's bound used of the process's signals is put back.
void wake_receiver(unsigned char* header, bool then_ends);

// Wakes every receiver and sender that the header counts as waiting on the queue's conditions,
// after this sender gave up a lock whose holder died: they meet the library's error rather than
// sleep on a queue nobody can use. Each wake-up is given up after 2 s. Nothing where the library
// emulates its conditions.
void wake_everyone_waiting(unsigned char* header);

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

// The line that says what a dead holder of the queue's lock means.
inline constexpr char dead_lock_holder_reason[] =
    "the queue's lock is held by a process that seems to have died: the receiver must make a new "
    "queue";
