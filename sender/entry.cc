#include "sender/entry.h"

#include <string>

#include "sender/command_line_tail.h"
#include "sender/run_sender.h"

int run_entry_from_arguments(int argument_count, const char* const* arguments) {
  // A single argument is the tail as it stands, with nothing to join and nothing to allocate.
  if (argument_count == 2) return run_sender(arguments[1]);
  std::string tail;
  try {
    tail = tail_from_arguments(argument_count, arguments);
  } catch (const std::exception&) {
    return status_unreadable_value;  // only the allocation of the text can fail here
  }
  return run_sender(tail.c_str());
}
