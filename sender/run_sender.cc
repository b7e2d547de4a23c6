#include "sender/run_sender.h"

#include "channel/send.h"
#include "sender/read_value_text.h"

int run_sender(const char* tail) {
  const auto value = read_value_text(tail);
  if (!value) return status_unreadable_value;
  const control_message message{0, *value};
  const send_result sent = send_control_message(message);
  switch (sent.status) {
    case send_status::stored:
      return status_sent;
    case send_status::no_queue:
      report_queue_failure(sent.reason);
      return status_no_queue;
    case send_status::queue_failure:
      break;
  }
  report_queue_failure(sent.reason);
  return status_queue_failure;
}
