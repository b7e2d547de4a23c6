#include "sender/entry.h"

#include <boost/interprocess/exceptions.hpp>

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
