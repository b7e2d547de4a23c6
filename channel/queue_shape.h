#pragma once

#include <cstddef>
#include <cstdint>

// Whether a queue whose messages may be `max_size` bytes takes a control message.
bool takes_control_messages(std::uint64_t max_size);

// What a copy of a queue's header states, checked against the storage it was read from.
struct queue_shape {
  std::size_t capacity = 0, max_size = 0, count = 0, first = 0, blocked_receivers = 0;
  // Positions in the storage: the index, and the first message slot; every slot is this large.
  std::uint64_t index = 0, first_slot = 0;
  std::size_t slot_size = 0;
};

// Reads the shape out of `header`, a copy of the header_size bytes at header_offset of a storage
// of `size` bytes, and checks it as this build's queue library lays a queue out: the storage is
// exactly as large as a queue of that capacity and maximum message size, the index pointer points
// where the index lies. Returns what is out of place first, or null when nothing is. Reads only
// the copy's words before the lock and from the first position on, and no sum it forms can
// overflow, whatever the copy holds.
const char* read_queue_shape(const unsigned char* header, std::uint64_t size, queue_shape& shape);

// Reads again, from `header`, a later copy of the header of the storage that gave `checked` (a
// shape that read_queue_shape accepted), the words that a store may find changed: the count, the
// first position and the receivers waiting. False when the words that fix the queue's layout
// (its capacity, maximum message size and index pointer) are no longer those of `checked`. Reads
// only the copy's words before the lock and from the first position on.
bool still_laid_out_as_checked(const unsigned char* header, const queue_shape& checked,
                               queue_shape& shape);

// What is out of place in the positions of a shape that read_queue_shape accepted: the count
// beyond the capacity, or the first position not below it. Null when nothing is. Only a copy taken
// under the queue's lock can be held to this: the library stores a new first position in two
// steps, passing through the capacity.
const char* fault_in_positions(const queue_shape& shape);

// Where a store of priority 0 into a queue of `shape` that is not full puts its message: the index
// entry below the first message (the one before the first position, round the ring). Returns the
// slot's position in the storage from `entry`, that entry's stored offset, or nothing (false) when
// the entry does not point to one of the storage's slots.
bool slot_of_entry(const queue_shape& shape, std::uint64_t entry_position, std::uintptr_t entry,
                   std::uint64_t& slot);

// The position of that index entry in the storage, and the first position after the store.
std::uint64_t store_entry_position(const queue_shape& shape);
std::size_t first_after_store(const queue_shape& shape);

// Reads the index entry at a position of the storage; false when it cannot.
struct entry_reader {
  bool (*read)(void* context, std::uint64_t position, std::uintptr_t& entry);
  void* context;
};

// What a look without the lock finds out of place in a queue whose header copy is `header` and
// whose storage is `size` bytes: its shape, its positions, and the index entry that the next
// store would write through, read by `read_entry`. A first position at the capacity passes while
// the lock is held (`lock_held`): a store is then under way. Null when nothing is; `shape` then
// holds the header's shape.
const char* fault_before_lock(const unsigned char* header, std::uint64_t size, bool lock_held,
                              const entry_reader& read_entry, queue_shape& shape);
