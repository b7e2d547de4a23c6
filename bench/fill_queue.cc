// Stores COUNT messages in the existing queue "zenq_control" at once, for a queue with a backlog.
// usage: fill_queue COUNT   (exit 0 stored, 4 the queue was full first, 3 any other failure)
#include <cstdint>
#include <cstdlib>
#include <exception>

#include <boost/interprocess/ipc/message_queue.hpp>

int main(int argc, char** argv) {
  if (argc != 2) return 64;
  namespace ipc = boost::interprocess;
  const long count = std::atol(argv[1]);
  try {
    ipc::message_queue queue(ipc::open_only, "zenq_control");
    const struct {
      std::int32_t code;
      float value;
    } message{0, 0.5f};
    for (long i = 0; i < count; ++i) {
      if (!queue.try_send(&message, sizeof message, 0)) return 4;
    }
    return 0;
  } catch (const std::exception&) {
    return 3;
  }
}
