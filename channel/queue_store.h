#pragma once

#include <cstddef>
#include <cstdint>

#include "channel/message.h"
#include "channel/queue_shape.h"
#include "channel/queue_storage.h"

enum class store_outcome {
  stored,
  full,     // nothing stored: no room
  damaged,  // nothing stored: the header or the entry the store uses is out of place
  no_room,  // nothing stored: the shared memory has no room for the slot's pages
  failed,   // nothing stored: the system failed to give the slot its space
  shrank,   // the storage is no longer as large as checked: nothing stored, or the message lost
};

// What the store saw under the lock of the receivers' side: messages stored and receivers that
// the header counts as waiting in receive, once the store is done.
struct receivers_seen {
  std::size_t messages = 0, blocked = 0;
  // A receiver counted as waiting beside a stored message is woken: the sender that stored the
  // message may have died between its release of the lock and its wake-up.
  bool need_wake_up() const { return messages != 0 && blocked != 0; }
};

// Stores `message` with priority 0 into the queue mapped at `storage_start`, as the library's
// send does, with the queue's lock held. Every value it uses is read from the storage once,
// checked, and used only as that copy: the header (whose capacity, maximum message size and index
// pointer must still be those of `expected`, checked before the lock was taken) and the
// index entry that the store writes through. It writes only the message's slot and the header's
// count and first position. Where the storage is sparse (`sparse`), the pages of the header and
// of the slot's bytes that the store writes get their space first, without changing the storage's
// size. The storage's size is looked at just before the store and after it: it must be
// `storage_size`, the size checked. Sets `seen` from the header under the lock, for a full queue
// too, for the wake-up after the lock. Throws nothing.
store_outcome store_message(queue_storage& storage, unsigned char* storage_start,
                            std::uint64_t storage_size, const queue_shape& expected, bool sparse,
                            const control_message& message, receivers_seen& seen);
