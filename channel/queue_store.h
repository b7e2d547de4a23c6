#pragma once

#include <cstddef>
#include <cstdint>

#include "channel/control_channel.h"
#include "channel/queue_layout.h"
#include "channel/queue_storage.h"

enum class store_outcome {
  stored,
  full,     // nothing stored: no room
  damaged,  // nothing stored: the header or the entry the store uses is out of place
  no_room,  // nothing stored: the shared memory has no room for the slot's pages
  failed,   // nothing stored: the system failed to give the slot its space
};

// Stores `message` with priority 0 into the queue mapped at `storage_start`, as the library's
// send does, with the queue's lock held. Every value it uses is read from the storage once,
// checked, and used only as that copy: the header (whose capacity, maximum message size and index
// pointer must still be those of `expected`, checked before the lock was taken) and the
// index entry that the store writes through. It writes only the message's slot and the header's
// count and first position. Where the storage is sparse (`sparse`), the pages of the header and
// of the slot's bytes that the store writes get their space first. Sets `blocked_receivers` to
// the receivers that the header counted as waiting, for the wake-up after the lock. Throws nothing.
store_outcome store_message(queue_storage& storage, unsigned char* storage_start,
                            const queue_shape& expected, bool sparse,
                            const control_message& message, std::size_t& blocked_receivers);
