#include "channel/control_channel.h"

#include <boost/interprocess/ipc/message_queue.hpp>

void send_control_message(const control_message& message) {
  boost::interprocess::message_queue queue(boost::interprocess::open_only, control_queue_name);
  queue.send(&message, sizeof message, 0);
}
