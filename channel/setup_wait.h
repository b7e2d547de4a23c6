#pragma once

#include <optional>

#include "channel/queue_header.h"
#include "channel/queue_storage.h"
#include "channel/send_attempt.h"
#include "channel/send_timing.h"

// The storage's first bytes as far as the header's end: the set-up word, then the header.
struct storage_beginning {
  unsigned char bytes[queue_layout::header_offset + queue_layout::header_size];
  const unsigned char* header() const { return bytes + queue_layout::header_offset; }
};

// Waits, with the sender's own pauses, until the storage's creator has sized it and finished
// setting it up, at most longest_setup. Returns nothing once it has, with `facts` then the
// storage's facts and `beginning` the bytes it starts with, read once after the set-up was seen
// done (all of them only where the storage is that large); `held` are its facts as it was opened.
// Throws nothing.
std::optional<attempt_result> wait_for_setup(queue_storage& storage, const storage_facts& held,
                                             storage_facts& facts, storage_beginning& beginning,
                                             const send_timing& timing);
