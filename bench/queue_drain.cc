// A receiver as most are written: creates the queue NAME (default "zenq_control") of CAPACITY
// messages (default 16) of 8 bytes, takes messages out with the library's waiting receive until
// SIGINT or SIGTERM, then removes the queue. Unlike control_listen, which polls, it waits on the
// queue's condition, so each send into its empty queue wakes it.
//   queue_drain [CAPACITY [NAME]]
#include <csignal>
#include <cstdio>
#include <cstdlib>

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
  std::signal(SIGINT, request_stop);
  std::signal(SIGTERM, request_stop);
  ipc::message_queue::remove(name);
  ipc::message_queue queue(ipc::create_only, name, capacity, 8);
  std::printf("listening on \"%s\": capacity %zu\n", name, capacity);
  std::fflush(stdout);
  char message[8];
  ipc::message_queue::size_type length;
  unsigned priority;
  while (!stop_requested) {
    // Waits of a tenth of a second, so that a stop request is seen.
    const auto deadline =
        boost::posix_time::microsec_clock::universal_time() + boost::posix_time::milliseconds(100);
    queue.timed_receive(message, sizeof message, length, priority, deadline);
  }
  ipc::message_queue::remove(name);
  return 0;
}
