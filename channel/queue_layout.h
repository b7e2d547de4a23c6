#pragma once

#include <cstddef>

// Whether `size` bytes of storage at `storage` are laid out as this build's queue library lays out
// a message queue of the capacity and maximum message size that its header states: the storage
// is exactly that large, the counts lie within the capacity, and the index and every entry of it
// point into the storage where the library puts them. Reads the header and one index entry per
// message slot, takes no lock and writes nothing. A queue made by a process of another word size
// or library version, or damaged storage, fails the check instead of being trusted with the lock.
bool is_queue_of_this_build(const void* storage, std::size_t size);
