#pragma once

#include <exception>

// What each platform's entry calls with the tail it formed. Returns the process exit status:
// run_sender's, or status_no_queue or status_queue_failure when the queue step fails, once the
// failure has been reported. No exception leaves it, so the queue is always released by
// unwinding before the process ends.
int run_entry(const char* tail);

// Reports a failed queue step the platform's way. Implemented once per platform.
void report_queue_failure(const std::exception& failure);
