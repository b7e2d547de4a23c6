// A receiver as a user of the library writes one: it takes 8-byte control messages from
// "zenq_control" with the library's blocking receive, without a time-out, so that it sleeps on the
// queue's receive condition whenever the queue is empty and only a sender's wake-up brings it
// back. Built against whichever C library it is meant to try.
// usage: peer_receiver create CAPACITY   makes the queue (none may exist) and takes from it
//        peer_receiver open              takes from the queue another receiver made
// It prints "ready" once it holds the queue, then the value of each message, one a line, and
// runs until it is killed. Exit status 3 when the queue cannot be made or opened.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>

#include <boost/interprocess/ipc/message_queue.hpp>

namespace {

// One write per line, so that lines of receivers sharing a file never interleave.
void print_line(const char* text) {
  char line[64];
  const int length = std::snprintf(line, sizeof line, "%s\n", text);
  if (write(STDOUT_FILENO, line, static_cast<std::size_t>(length)) != length) std::exit(3);
}

}  // namespace

int main(int argc, char** argv) {
  namespace ipc = boost::interprocess;
  const bool create = argc == 3 && std::strcmp(argv[1], "create") == 0;
  if (!create && !(argc == 2 && std::strcmp(argv[1], "open") == 0)) return 64;
  struct {
    std::int32_t code;
    float value;
  } message;
  std::unique_ptr<ipc::message_queue> queue;
  try {
    if (create) {
      const auto capacity = std::strtoul(argv[2], nullptr, 10);
      queue = std::make_unique<ipc::message_queue>(ipc::create_only, "zenq_control", capacity,
                                                   sizeof message);
    } else {
      queue = std::make_unique<ipc::message_queue>(ipc::open_only, "zenq_control");
    }
    print_line("ready");
    for (;;) {
      ipc::message_queue::size_type length = 0;
      unsigned priority = 0;
      queue->receive(&message, sizeof message, length, priority);
      char value[32];
      std::snprintf(value, sizeof value, "%.0f", static_cast<double>(message.value));
      print_line(value);
    }
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "peer_receiver: %s\n", failure.what());
    return 3;
  }
}
