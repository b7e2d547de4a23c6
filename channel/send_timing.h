#pragma once

#include <chrono>

#include "channel/control_channel.h"

// The clock and the pause that a send's waits use, replaceable so that its bounds can be tried
// in moments.
struct send_timing {
  std::chrono::steady_clock::time_point (*now)();
  void (*pause)(std::chrono::milliseconds length);
};

// The system's steady clock and sleep.
extern const send_timing system_timing;

// send_control_message into the queue `queue_name`, timed by `timing`.
send_result send_to_queue(const char* queue_name, const control_message& message,
                          const send_timing& timing);
