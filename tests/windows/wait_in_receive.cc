// Opens the existing queue "zenq_control" and waits in the library's blocking receive, as a
// receiver that waits on the queue's condition does, for the tests of one killed while it waits.
// Prints the length of the message it gets, if any.
#include <cstdio>
#include <exception>

#include <boost/interprocess/ipc/message_queue.hpp>

namespace ipc = boost::interprocess;

int main() {
  try {
    ipc::message_queue queue(ipc::open_only, "zenq_control");
    char buffer[64];
    ipc::message_queue::size_type length = 0;
    unsigned priority = 0;
    if (queue.get_max_msg_size() > sizeof buffer) {
      std::fputs("wait_in_receive: messages larger than 64 bytes\n", stderr);
      return 1;
    }
    queue.receive(buffer, sizeof buffer, length, priority);
    std::printf("received %u bytes\n", static_cast<unsigned>(length));
    return 0;
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "wait_in_receive: %s\n", failure.what());
    return 1;
  }
}
