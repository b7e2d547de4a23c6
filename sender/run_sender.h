#pragma once

enum exit_status : int {
  status_sent = 0,
  status_unreadable_value = 1,
  status_no_queue = 2,
  status_queue_failure = 3,
};

// Reads `tail` as a value and sends it to the control receiver as one message with code 0.
// Returns status_sent once it is stored, status_unreadable_value when the tail is not a value (the
// queue is then never opened), and status_no_queue or status_queue_failure when the queue step
// fails, once report_queue_failure has been given the reason. Throws nothing.
int run_sender(const char* tail);

// Reports why the queue step failed, the platform's way. Implemented once per platform.
void report_queue_failure(const char* reason);
