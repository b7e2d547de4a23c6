#include "sender/entry.h"

#include <string>

#include <boost/interprocess/exceptions.hpp>

#include "sender/command_line_tail.h"
#include "sender/run_sender.h"

int run_entry(const char* tail) {
  try {
    return run_sender(tail);
  } catch (const boost::interprocess::interprocess_exception& failure) {
    report_queue_failure(failure);
    return failure.get_error_code() == boost::interprocess::not_found_error ? status_no_queue
                                                                            : status_queue_failure;
  } catch (const std::exception& failure) {
    // Anything else can only come from the queue step as well.
    report_queue_failure(failure);
    return status_queue_failure;
  }
}

int run_entry_from_arguments(int argument_count, const char* const* arguments) {
  // A single argument is the tail as it stands, with nothing to join and nothing to allocate.
  if (argument_count == 2) return run_entry(arguments[1]);
  std::string tail;
  try {
    tail = tail_from_arguments(argument_count, arguments);
  } catch (const std::exception&) {
    return status_unreadable_value;  // only the allocation of the text can fail here
  }
  return run_entry(tail.c_str());
}
