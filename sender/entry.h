#pragma once

#include <exception>

// What each platform's entry calls with the tail it formed. Returns the process exit status:
// run_sender's, or status_no_queue or status_queue_failure when the queue step fails, once the
// failure has been reported. No exception leaves it, so the queue is always released by
// unwinding before the process ends.
int run_entry(const char* tail);

// What an entry that is given its arguments already split calls: forms the tail from them and
// runs run_entry on it. A failed allocation while forming the tail is status_unreadable_value,
// silently, as the text cannot be read. No exception leaves it.
int run_entry_from_arguments(int argument_count, const char* const* arguments);

// Reports a failed queue step the platform's way. Implemented once per platform.
void report_queue_failure(const std::exception& failure);
