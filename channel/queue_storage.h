#pragma once

#include <cstddef>
#include <cstdint>

#include <boost/interprocess/shared_memory_object.hpp>

#include "channel/queue_header.h"

// What the sender needs of a queue's storage beyond what the library offers, implemented once per
// platform. `storage` is the library's shared memory object, opened by the queue's name.

// What the system says of the storage at one moment.
struct storage_facts {
  // Whether it is an ordinary file. Anything else under the queue's name (a FIFO or a device)
  // never gets a size, and the library would wait for one without end.
  bool ordinary = false;
  std::uint64_t size = 0;
  // The bytes that have their space: fewer than the size in a sparse file.
  std::uint64_t allocated = 0;
  // What tells this storage from any other on the system.
  std::uint64_t device = 0, file = 0;
};

// Looks at the storage held open. One system call, so that a sender can look at every look.
// Throws boost::interprocess::interprocess_exception when the system cannot tell.
storage_facts look_at_storage(const boost::interprocess::shared_memory_object& storage);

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

// Looks up what the queue's name leads to, against `held`, the facts of the storage this process
// holds open. Throws nothing; a name that cannot be looked up counts as removed.
name_target find_name_target(const boost::interprocess::shared_memory_object& storage,
                             const storage_facts& held);

// Gives every byte of the storage's `size` its space, so that a store into a page never written
// before cannot fail for want of it (on Linux a sparse file of shared memory that has no room
// left ends the writer with SIGBUS). Changes no byte and no size.
// Throws boost::interprocess::interprocess_exception (out_of_space_error) when there is no room.
void allocate_storage(const boost::interprocess::shared_memory_object& storage, std::uint64_t size);

// Whether a wake-up that the receiver's condition was given is still pending. Where the library
// emulates conditions (Windows), a notify waits for the previous one to be taken, so a receiver
// that died while it waited leaves a wake-up pending for ever and the next notify never returns.
// Always false where the system's own conditions are used.
bool receive_wake_up_pending(const queue_layout::queue_header& header);
