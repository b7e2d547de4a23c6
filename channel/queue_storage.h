#pragma once

#include <cstddef>
#include <cstdint>

#include <boost/interprocess/shared_memory_object.hpp>

#include "channel/queue_header.h"

// What the sender needs of a queue's storage beyond what the library offers, implemented once per
// platform. `storage` is the library's shared memory object, opened by the queue's name.

// Whether the storage is an ordinary file. Anything else under the queue's name (a FIFO or a
// device) never gets a size, and the library would wait for one without end.
// Throws boost::interprocess::interprocess_exception when the system cannot tell.
bool is_ordinary_file(const boost::interprocess::shared_memory_object& storage);

// Reads `size` bytes at `offset` of the storage, without mapping it. False when they cannot all be
// read.
bool read_storage(const boost::interprocess::shared_memory_object& storage, std::uint64_t offset,
                  void* into, std::size_t size);

// Where the queue's name leads now, against the storage this process holds open.
enum class name_target {
  same_storage,   // the storage held
  none,           // nothing: the queue was removed
  other_storage,  // another queue: the receiver made a new one
};

// Looks up what the queue's name leads to. Throws nothing; a name that cannot be looked up
// counts as removed.
name_target find_name_target(const boost::interprocess::shared_memory_object& storage);

// Makes sure that every byte of the storage's `size` has its space, so that a store into a page
// never written before cannot fail for want of it (on Linux a sparse file of shared memory that
// has no room left ends the writer with SIGBUS). Changes no byte and no size.
// Throws boost::interprocess::interprocess_exception (out_of_space_error) when there is no room.
void ensure_storage_allocated(const boost::interprocess::shared_memory_object& storage,
                              std::uint64_t size);

// Whether a wake-up that the receiver's condition was given is still pending. Where the library
// emulates conditions (Windows), a notify waits for the previous one to be taken, so a receiver
// that died while it waited leaves a wake-up pending for ever and the next notify never returns.
// Always false where the system's own conditions are used.
bool receive_wake_up_pending(const queue_layout::queue_header& header);
