#include "sender/run_sender.h"

#include <exception>

#include "channel/control_channel.h"
#include "sender/read_value_text.h"

int run_sender(const char* tail) {
  float value;
  try {
    value = read_value_text(tail);
  } catch (const std::exception&) {
    return status_unreadable_value;
  }
  const control_message message{0, value};
  send_control_message(message);
  return status_sent;
}
