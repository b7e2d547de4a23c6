#include "sender/entry.h"

#include "sender/command_line_tail.h"
#include "sender/run_sender.h"

int run_entry_from_arguments(int argument_count, char** arguments) {
  const char* tail = tail_from_arguments(argument_count, arguments);
  // Only the memory for joining the arguments can be missing.
  return tail == nullptr ? status_unreadable_value : run_sender(tail);
}
