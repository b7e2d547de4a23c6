// Makes the queue "zenq_control" of 16 messages of 8 bytes as a receiver built with the library's
// generic emulation does, and ends, leaving it for the tests of --inspect to look at.
// usage: generic_emulation_queue
#define BOOST_INTERPROCESS_FORCE_GENERIC_EMULATION
#include <boost/interprocess/ipc/message_queue.hpp>

#include <cstdio>

int main() {
  namespace ipc = boost::interprocess;
  try {
    ipc::message_queue queue(ipc::create_only, "zenq_control", 16, 8);
  } catch (const ipc::interprocess_exception& failure) {
    std::fprintf(stderr, "generic_emulation_queue: %s\n", failure.what());
    return 1;
  }
  return 0;
}
