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
