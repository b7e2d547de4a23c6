#pragma once

#include <chrono>

// A sender that looks again and again at something that another process must change (a set-up
// under way, a pending wake-up, a full queue outside any line) pauses between its looks for
// these, doubling from the first to the longest: at most 20 looks a second.
inline constexpr std::chrono::milliseconds first_look_pause(1), longest_look_pause(50);

// The clock and the pause that a send's waits use, replaceable so that its bounds can be tried
// in moments.
struct send_timing {
  std::chrono::steady_clock::time_point (*now)();
  void (*pause)(std::chrono::milliseconds length);
};

// The system's steady clock and sleep.
extern const send_timing system_timing;
