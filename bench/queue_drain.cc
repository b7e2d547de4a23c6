// A receiver as most are written: creates the queue NAME (default "zenq_control") of CAPACITY
// messages (default 16) of 8 bytes, takes messages out with the library's waiting receive until
// SIGINT or SIGTERM, then removes the queue. Unlike control_listen, which polls, it waits on the
// queue's condition, so each send into its empty queue wakes it. With --after-line it takes
// nothing until a line comes on standard input, and prints each message it takes as
// control_listen does, so that a queue may be held full and then drained.
//   queue_drain [CAPACITY [NAME [--after-line]]]
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/interprocess/ipc/message_queue.hpp>

namespace {

volatile std::sig_atomic_t stop_requested = 0;

void request_stop(int) { stop_requested = 1; }

}  // namespace

int main(int argc, char** argv) {
  namespace ipc = boost::interprocess;
  const std::size_t capacity = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 16;
  const char* const name = argc > 2 ? argv[2] : "zenq_control";
  const bool after_line = argc > 3 && std::strcmp(argv[3], "--after-line") == 0;
  struct sigaction stop {};
  stop.sa_handler = request_stop;
  sigaction(SIGINT, &stop, nullptr);
  sigaction(SIGTERM, &stop, nullptr);
  ipc::message_queue::remove(name);
  ipc::message_queue queue(ipc::create_only, name, capacity, 8);
  std::printf("listening on \"%s\": capacity %zu\n", name, capacity);
  std::fflush(stdout);
  if (after_line) {
    // Without SA_RESTART, a stop request ends the read.
    char byte = 0;
    while (!stop_requested && read(STDIN_FILENO, &byte, 1) == 1 && byte != '\n') {
    }
  }
  struct {
    std::int32_t code;
    float value;
  } message;
  ipc::message_queue::size_type length;
  unsigned priority;
  while (!stop_requested) {
    // Waits of a tenth of a second, so that a stop request is seen.
    const auto deadline =
        boost::posix_time::microsec_clock::universal_time() + boost::posix_time::milliseconds(100);
    if (queue.timed_receive(&message, sizeof message, length, priority, deadline) && after_line) {
      std::printf("length %zu priority %u code %ld value %.9g\n", static_cast<std::size_t>(length),
                  priority, static_cast<long>(message.code), static_cast<double>(message.value));
      std::fflush(stdout);
    }
  }
  ipc::message_queue::remove(name);
  return 0;
}
