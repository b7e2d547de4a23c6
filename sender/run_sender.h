#pragma once

enum exit_status : int {
  status_sent = 0,
  status_unreadable_value = 1,
  status_no_queue = 2,
  status_queue_failure = 3,
};

// Reads `tail` as a value and sends it to the control receiver as one message with code 0.
// Returns status_sent once it is stored, status_unreadable_value when the tail is not a value;
// the queue is then never opened and nothing is thrown.
// Throws boost::interprocess::interprocess_exception when the queue step fails.
int run_sender(const char* tail);
