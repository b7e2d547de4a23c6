#pragma once

#include <string>

// Whether a process other than the one asking holds a queue's storage.
enum class storage_holders {
  another_process,  // another process has it open to write or mapped, as a receiver does
  none,             // no other process: whoever made the queue ended without removing it
  unknown,          // the system does not tell this process
};

// Tells whether a process other than this one has the storage at `path` (an ordinary file) open
// to write or mapped, as every receiver and sender has it while it uses the queue. Processes
// that only read it, as an inspection does, do not count. Changes nothing. Implemented once per
// platform. Throws only std::bad_alloc.
storage_holders find_storage_holders(const std::string& path);

// The inspection's line about them, "holders: ...".
std::string describe_holders(storage_holders holders);

// What a verdict that a sender would store into the queue adds when nobody holds it: that
// nobody would read the message, and what to do.
std::string nobody_holds_warning();
