#pragma once

#include "channel/message.h"
#include "channel/send_result.h"
#include "channel/send_timing.h"

// Stores `message` in the receiver's existing queue with priority 0, waiting while the queue is
// still being set up (at most 300 s) or is full. A queue replaced under the same name while it
// waits is started over on. Never creates, resizes or removes the queue, and throws nothing.
// Returns send_status::no_queue when there is no queue or it is removed while the sender waits,
// and send_status::queue_failure, nothing stored, when the queue is not laid out as this build
// lays out a queue, never finishes its set-up, takes messages smaller than 8 bytes, lacks the
// shared memory for the message's slot, has a lock or a wake-up left behind by a process that
// died, cannot be opened or fails otherwise; the reason says which.
send_result send_control_message(const control_message& message);

// send_control_message into the queue `queue_name`, timed by `timing`.
send_result send_to_queue(const char* queue_name, const control_message& message,
                          const send_timing& timing);
