#pragma once

#include <chrono>
#include <optional>

#include <boost/interprocess/mapped_region.hpp>
#include <boost/interprocess/shared_memory_object.hpp>

#include "channel/queue_header.h"

// The header of a queue, mapped alone from the queue's storage, for the looks at its lock and its
// receive condition that the library does not offer.
class queue_header_view {
 public:
  // Maps the header of `storage`, which must be at least that large (the layout check tells).
  // Throws boost::interprocess::interprocess_exception when it cannot be mapped.
  explicit queue_header_view(const boost::interprocess::shared_memory_object& storage);

  queue_layout::queue_header& header() const { return *header_; }

 private:
  boost::interprocess::mapped_region region_;
  queue_layout::queue_header* header_;
};

// Whether the queue's lock is free at this moment: taken without waiting and released at once.
// Throws boost::interprocess::interprocess_exception (lock_error) when the lock is robust and
// its holder died: the library then leaves it not recoverable, and the queue can never be used
// again.
bool queue_lock_is_free(queue_layout::queue_header& header);

// Tells from a run of looks whether something that a live process holds for microseconds (the
// queue's lock, a pending wake-up) has been found held at every look for too long: its holder is
// then taken for dead.
class hold_watch {
 public:
  // Records one look; true when the thing was found held at every look for 2 s.
  bool held_too_long(bool held_now);

 private:
  std::optional<std::chrono::steady_clock::time_point> held_since_;
};

// The line that says what a dead holder of the queue's lock means.
inline constexpr char dead_lock_holder_reason[] =
    "the queue's lock is held by a process that seems to have died: the receiver must make a new "
    "queue";
