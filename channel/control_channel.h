#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>

// The record that crosses to the control receiver: sent as it lies in memory, native byte order.
struct control_message {
  std::int32_t code;
  float value;
};

static_assert(std::numeric_limits<float>::is_iec559 && sizeof(float) == 4,
              "value must be an IEEE-754 single-precision float");
static_assert(std::is_standard_layout<control_message>::value, "sent as raw bytes");
static_assert(sizeof(control_message) == 8, "the receiver reads exactly 8 bytes");
static_assert(offsetof(control_message, code) == 0 && offsetof(control_message, value) == 4,
              "code first, then value, with nothing between");

// The name under which the control receiver creates its queue.
inline constexpr char control_queue_name[] = "zenq_control";

// How a send ended.
enum class send_status { stored, no_queue, queue_failure };

struct send_result {
  send_status status = send_status::stored;
  // Why nothing was stored, as a line for the user; empty once stored. It lives until the next
  // send.
  const char* reason = "";
};

// Stores `message` in the receiver's existing queue with priority 0, waiting while the queue is
// still being set up (at most 300 s) or is full. A queue replaced under the same name while it
// waits is started over on. Never creates, resizes or removes the queue, and throws nothing.
// Returns send_status::no_queue when there is no queue or it is removed while the sender waits,
// and send_status::queue_failure, nothing stored, when the queue is not laid out as this build
// lays out a queue, never finishes its set-up, takes messages smaller than 8 bytes, lacks the
// shared memory for the message's slot, has a lock or a wake-up left behind by a process that
// died, cannot be opened or fails otherwise; the reason says which.
send_result send_control_message(const control_message& message);
