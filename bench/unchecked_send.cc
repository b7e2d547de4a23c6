// The sender's path without the check of the queue's layout: the value read, the queue opened,
// the message stored. The difference to control_sender is what the check costs.
#include <boost/interprocess/ipc/message_queue.hpp>

#include "channel/control_channel.h"
#include "sender/read_value_text.h"

int main(int argc, char** argv) {
  if (argc != 2) return 64;
  namespace ipc = boost::interprocess;
  const auto value = read_value_text(argv[1]);
  if (!value) return 1;
  try {
    const control_message message{0, *value};
    ipc::message_queue queue(ipc::open_only, control_queue_name);
    return queue.try_send(&message, sizeof message, 0) ? 0 : 4;
  } catch (const std::exception&) {
    return 3;
  }
}
