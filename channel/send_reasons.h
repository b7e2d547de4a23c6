#pragma once

#include <cstddef>
#include <cstdint>

#include "channel/queue_storage.h"
#include "channel/send_result.h"

// The failures a send ends with, each with its line for the user. A formed reason lives in one
// buffer until the next send; the texts are formed without the C library's formatting, which
// would cost a failing sender more than all its other work. None of these throws.

// A failure for a reason that lives as long as the program.
inline send_result failed(send_status status, const char* reason) { return {status, reason}; }

// A failure for a reason that lives only as long as the caller's text.
send_result failed_for_text(send_status status, const char* text);

// The storage is no queue of this build.
send_result refused();
// The storage shrank or vanished while the sender stored into it.
send_result shrank();
// The lock's holder died, or left it so.
send_result dead_lock_holder();
// The system's own reason, which `storage` left.
send_result system_failure(const queue_storage& storage);
// An access refused, naming whose the queue `name` is where that is someone else.
send_result refused_access(const char* name, const queue_storage& storage);
// The queue takes messages of at most `max_size` bytes, fewer than `needed`.
send_result too_small_for(std::uint64_t max_size, std::size_t needed);
