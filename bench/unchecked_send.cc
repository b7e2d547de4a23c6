// The sender's path without the check of the queue's layout: the value read, the queue opened,
// the message stored. The difference to control_sender is what the check costs.
#include <chrono>
#include <thread>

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
    // A full queue is polled, as the sender does.
    while (!queue.try_send(&message, sizeof message, 0)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return 0;
  } catch (const std::exception&) {
    return 3;
  }
}
