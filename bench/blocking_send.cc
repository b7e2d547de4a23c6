// A one-shot sender through the library's own blocking send: opens the existing queue
// "zenq_control" and stores one message of VALUE with priority 0, waiting on the queue's send
// condition while it is full.
// usage: blocking_send VALUE   (exit 0 stored, 3 any failure)
#include <cstdint>
#include <cstdlib>
#include <exception>

#include <boost/interprocess/ipc/message_queue.hpp>

int main(int argc, char** argv) {
  if (argc != 2) return 64;
  namespace ipc = boost::interprocess;
  const struct {
    std::int32_t code;
    float value;
  } message{0, std::strtof(argv[1], nullptr)};
  try {
    ipc::message_queue queue(ipc::open_only, "zenq_control");
    queue.send(&message, sizeof message, 0);
    return 0;
  } catch (const std::exception&) {
    return 3;
  }
}
