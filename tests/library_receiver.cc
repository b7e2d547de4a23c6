// A receiver built on the library itself, taking messages with its blocking receive, for the tests
// of the sender beside receivers asleep on the queue's lock or in its receive:
//   library_receiver create CAPACITY MAX_SIZE [--plain]   makes "zenq_control", then receives
//   library_receiver open                                  receives from the existing queue
// It prints "ready" once the queue is its own and starts receiving when its standard input gives a
// line or ends, so that a test chooses what it meets first; then it prints "received VALUE" for
// each message, and when
// the library throws, "error: TEXT" with the library's own text, ending with status 3. --plain
// makes the queue's lock a plain process-shared mutex, as receivers built with Boost 1.74 have it.
#include <pthread.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <boost/interprocess/ipc/message_queue.hpp>
#include <boost/interprocess/mapped_region.hpp>
#include <boost/interprocess/shared_memory_object.hpp>

#include "channel/library_types.h"

namespace ipc = boost::interprocess;

namespace {

const char queue_name[] = "zenq_control";

// Re-initialises the queue's lock as a plain process-shared mutex, before anyone else uses it.
void make_lock_plain() {
  const ipc::shared_memory_object storage(ipc::open_only, queue_name, ipc::read_write);
  const ipc::mapped_region region(storage, ipc::read_write);
  auto& header = *reinterpret_cast<queue_layout::queue_header*>(
      static_cast<char*>(region.get_address()) + queue_layout::header_offset);
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
  pthread_mutex_init(reinterpret_cast<pthread_mutex_t*>(&header.m_mutex), &attributes);
  pthread_mutexattr_destroy(&attributes);
}

int usage() {
  std::fputs("usage: library_receiver create CAPACITY MAX_SIZE [--plain] | library_receiver open\n",
             stderr);
  return 64;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const bool create = std::strcmp(argv[1], "create") == 0;
  if (create ? argc < 4 || argc > 5 : argc != 2 || std::strcmp(argv[1], "open") != 0) {
    return usage();
  }
  std::unique_ptr<ipc::message_queue> queue;
  try {
    if (create) {
      queue = std::make_unique<ipc::message_queue>(ipc::create_only, queue_name,
                                                   std::strtoul(argv[2], nullptr, 10),
                                                   std::strtoul(argv[3], nullptr, 10));
      if (argc == 5 && std::strcmp(argv[4], "--plain") == 0) make_lock_plain();
    } else {
      queue = std::make_unique<ipc::message_queue>(ipc::open_only, queue_name);
    }
  } catch (const std::exception& failure) {
    std::printf("error: %s\n", failure.what());
    return 3;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (int c = std::getchar(); c != '\n' && c != EOF;) c = std::getchar();
  for (;;) {
    unsigned char message[64] = {};
    ipc::message_queue::size_type length = 0;
    unsigned priority = 0;
    try {
      queue->receive(message, std::min<std::size_t>(sizeof message, queue->get_max_msg_size()),
                     length, priority);
    } catch (const std::exception& failure) {
      std::printf("error: %s\n", failure.what());
      std::fflush(stdout);
      return 3;
    }
    float value = 0;
    std::memcpy(&value, message + sizeof(std::int32_t), sizeof value);
    std::printf("received %g\n", static_cast<double>(value));
    std::fflush(stdout);
  }
}
