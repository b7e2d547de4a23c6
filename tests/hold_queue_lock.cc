// Takes the lock of an existing queue and ends holding it, as a process killed during a store
// would:  hold_queue_lock [--plain] [--for MILLISECONDS] [NAME]  (NAME defaults to
// "zenq_control"). With --plain (Linux only) the lock is first made a plain process-shared mutex,
// as receivers built with Boost 1.74 make it; otherwise it stays as the queue's creator made it
// (robust with Boost 1.81 on Linux, the library's spin lock on Windows). With --for it lives on
// holding the lock that long, as a process stopped in a debugger does, then releases it and ends;
// with --until-input it holds it until a line or the end comes on its standard input.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#ifndef _WIN32
#include <pthread.h>
#endif

#include <boost/interprocess/mapped_region.hpp>
#include <boost/interprocess/shared_memory_object.hpp>

#include "channel/library_types.h"

namespace ipc = boost::interprocess;

int main(int argc, char** argv) {
  bool plain = false;
  long hold_milliseconds = -1;  // -1: end holding it
  bool until_input = false;
  const char* name = "zenq_control";
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--plain") == 0) {
      plain = true;
    } else if (std::strcmp(argv[i], "--for") == 0 && i + 1 < argc) {
      hold_milliseconds = std::atol(argv[++i]);
    } else if (std::strcmp(argv[i], "--until-input") == 0) {
      until_input = true;
    } else {
      name = argv[i];
    }
  }
  try {
    const ipc::shared_memory_object storage(ipc::open_only, name, ipc::read_write);
    const ipc::mapped_region region(storage, ipc::read_write);
    auto& header = *reinterpret_cast<queue_layout::queue_header*>(
        static_cast<char*>(region.get_address()) + queue_layout::header_offset);
    if (plain) {
#ifdef _WIN32
      std::fputs("hold_queue_lock: --plain is for Linux only\n", stderr);
      return 1;
#else
      static_assert(sizeof header.m_mutex == sizeof(pthread_mutex_t), "a pthread mutex alone");
      pthread_mutexattr_t attributes;
      pthread_mutexattr_init(&attributes);
      pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
      pthread_mutex_init(reinterpret_cast<pthread_mutex_t*>(&header.m_mutex), &attributes);
      pthread_mutexattr_destroy(&attributes);
#endif
    }
    header.m_mutex.lock();
    std::printf("holding the lock of \"%s\"\n", name);
    std::fflush(stdout);
    if (hold_milliseconds >= 0 || until_input) {
      if (until_input) {
        for (int c = std::getchar(); c != '\n' && c != EOF;) c = std::getchar();
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(hold_milliseconds));
      }
      header.m_mutex.unlock();
      std::printf("released the lock\n");
      return 0;
    }
    // Ends with the storage still mapped, as a killed process does, so that the system can mark
    // a robust lock's holder as dead.
    std::_Exit(0);
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "hold_queue_lock: %s\n", failure.what());
    return 1;
  }
}
