#pragma once

#include <cstdint>
#include <optional>
#include <string>

// Where Boost.Interprocess keeps the storage of its queues on this platform, and the bytes free
// there for a new queue.
struct shared_memory_space {
  std::string folder;
  std::uintmax_t free_bytes;
};

// Looks up the space of the folder that holds the queues. Nothing when it cannot be learnt.
// Implemented once per platform; throws nothing.
std::optional<shared_memory_space> find_shared_memory_space();
