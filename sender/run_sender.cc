#include "sender/run_sender.h"

#include "channel/control_channel.h"
#include "sender/read_value_text.h"

int run_sender(const char* tail) {
  const auto value = read_value_text(tail);
  if (!value) return status_unreadable_value;
  const control_message message{0, *value};
  send_control_message(message);
  return status_sent;
}
