#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

// Reads `size` bytes at `offset` of a queue's storage into `into`. False when they cannot all be
// read.
using storage_reader = std::function<bool(std::uint64_t offset, void* into, std::size_t size)>;

// Whether `size` bytes of storage, read through `read`, are laid out as this build's queue library
// lays out a message queue of the capacity and maximum message size that its header states: the
// storage is exactly that large, the counts lie within the capacity, the index lies where the
// library puts it, and the index entries that a send of priority 0 would use as the header stands
// (the entry below the first message, which the store writes through, and the first message's
// entry, which it reads) point to message slots. Reads the header and at most two entries, takes
// no lock and writes nothing, so its cost does not grow with the queue. A queue made by a process
// of another word size or library version, or damaged storage, fails the check instead of being
// trusted with the lock; a damaged entry that this send does not use is left to the send that
// later uses it, which checks again.
bool is_queue_of_this_build(const storage_reader& read, std::uint64_t size);
