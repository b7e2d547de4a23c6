#pragma once

#include <chrono>
#include <cstdint>

#include "channel/lock_words.h"
#include "channel/queue_header.h"

// The queue's lock, taken and released where it lies in the storage's mapping by this program's
// own code, following the protocol of the library's lock on each platform, so that no word another
// process wrote into it can steer the system's library into an assertion, an illegal instruction
// or a write through a pointer it holds. Implemented once per platform.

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
  // Whether the lock records its holder and users, as glibc does but for a lock it elides.
  bool records_holder_ = true;
};

// What the lock in `header` (a copy of the queue header, or the mapping for one look) says, and
// whether it is robust; `word` is its futex or spin word, which changes at every take.
struct lock_look {
  lock_condition condition;
  bool robust;
  std::uint32_t word;
};
lock_look look_at_lock(const unsigned char* header);
