#pragma once

// The sender's own store against the library's send: from the same storage states, the two must
// leave identical bytes. Shared by the unit tests and by the program that runs it in builds of
// other word sizes and under Wine.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#ifndef _WIN32
#include <pthread.h>
#include <unistd.h>
#else
#include <process.h>
#endif

#include <boost/interprocess/ipc/message_queue.hpp>
#include <boost/interprocess/mapped_region.hpp>
#include <boost/interprocess/shared_memory_object.hpp>

#include "channel/library_types.h"
#include "channel/queue_storage.h"
#include "channel/send.h"

namespace store_differential {

namespace ipc = boost::interprocess;

struct queue_state {
  const char* name;
  std::size_t capacity, max_size;
  int sends, receives;  // done in this order, then a send and a receive each `turns` times
  int turns;
};

inline const queue_state states[] = {
    {"empty", 16, 8, 0, 0, 0},
    {"partly full", 16, 8, 5, 0, 0},
    {"one slot free", 4, 8, 3, 0, 0},
    {"wrapped ring", 4, 8, 3, 2, 5},
    {"drained after wrapping", 3, 8, 2, 2, 7},
    {"capacity one", 1, 8, 0, 0, 3},
    {"larger messages", 5, 100, 2, 1, 3},
};

// A name of this process for each queue it makes: under Wine a removed queue's file stays, so no
// name is used twice.
inline std::string name_of(const char* role) {
  static int made = 0;
#ifdef _WIN32
  const int process = _getpid();
#else
  const int process = ::getpid();
#endif
  return std::string("store_differential_") + role + "_" + std::to_string(process) + "_" +
         std::to_string(++made);
}

// The bytes of a queue's storage, read through the channel's own look at it.
inline std::string storage_bytes(const std::string& name) {
  queue_storage storage;
  storage_facts facts;
  if (storage.open(name.c_str(), queue_storage::read_only) != open_outcome::opened ||
      !storage.look(facts)) {
    return {};
  }
  std::string bytes(static_cast<std::size_t>(facts.size), '\0');
  if (!storage.read_at(0, bytes.data(), bytes.size())) return {};
  return bytes;
}

// Makes the queue's lock a plain process-shared mutex, as receivers built with Boost 1.74 make it
// on Linux.
inline void make_lock_plain(const std::string& name) {
#ifndef _WIN32
  ipc::shared_memory_object storage(ipc::open_only, name.c_str(), ipc::read_write);
  ipc::mapped_region region(storage, ipc::read_write);
  auto* lock = static_cast<char*>(region.get_address()) + queue_layout::header_offset +
               queue_layout::field::lock;
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
  pthread_mutex_init(reinterpret_cast<pthread_mutex_t*>(lock), &attributes);
  pthread_mutexattr_destroy(&attributes);
#else
  (void)name;
#endif
}

// Brings the library's queue `name` to `state`.
inline void bring_to_state(const std::string& name, const queue_state& state, bool plain) {
  ipc::message_queue::remove(name.c_str());
  ipc::message_queue queue(ipc::create_only, name.c_str(), state.capacity, state.max_size);
  if (plain) make_lock_plain(name);
  char bytes[128] = {};
  ipc::message_queue::size_type length;
  unsigned priority;
  for (int i = 0; i < state.sends; ++i) {
    bytes[4] = static_cast<char>(i);
    queue.send(bytes, 8, 0);
  }
  for (int i = 0; i < state.receives; ++i) queue.receive(bytes, sizeof bytes, length, priority);
  for (int i = 0; i < state.turns; ++i) {
    queue.send(bytes, 8, 0);
    queue.receive(bytes, sizeof bytes, length, priority);
  }
}

// Writes `bytes` as the storage of the queue `name`, made first by the library so that the
// storage lies where the library keeps it.
inline bool write_storage(const std::string& name, const std::string& bytes) {
  ipc::shared_memory_object storage(ipc::create_only, name.c_str(), ipc::read_write);
  storage.truncate(static_cast<ipc::offset_t>(bytes.size()));
  ipc::mapped_region region(storage, ipc::read_write);
  std::memcpy(region.get_address(), bytes.data(), bytes.size());
  return true;
}

// Whether byte `at` of a storage is one that the two may leave differently: on 32-bit Linux,
// glibc's unlock of a robust mutex leaves in the mutex's list word the address of the sending
// thread's own list, which means nothing to any other process; the sender's store leaves 0 there.
inline bool may_differ(std::size_t at) {
#if !defined(_WIN32) && !defined(__x86_64__)
  const std::size_t list_word = queue_layout::header_offset + queue_layout::field::lock +
                                offsetof(pthread_mutex_t, __data.__list.__next);
  return at >= list_word && at < list_word + sizeof(void*);
#else
  (void)at;
  return false;
#endif
}

// Runs every state with each kind of lock this system's library makes; returns what differed,
// one line each, empty when nothing did.
inline std::vector<std::string> differences() {
  std::vector<std::string> found;
#ifdef _WIN32
  const bool lock_kinds[] = {false};
#else
  const bool lock_kinds[] = {false, true};
#endif
  for (const bool plain : lock_kinds) {
    for (const auto& state : states) {
      const std::string library = name_of("library"), own = name_of("own");
      const std::string where =
          std::string(state.name) + (plain ? ", plain lock" : ", the library's own lock");
      bring_to_state(library, state, plain);
      write_storage(own, storage_bytes(library));
      const control_message message{0, 1.5f};
      {
        ipc::message_queue queue(ipc::open_only, library.c_str());
        if (!queue.try_send(&message, sizeof message, 0)) found.push_back(where + ": full");
      }
      const send_result sent = send_to_queue(own.c_str(), message, system_timing);
      if (sent.status != send_status::stored) found.push_back(where + ": " + sent.reason);
      const std::string expected = storage_bytes(library), got = storage_bytes(own);
      if (expected.empty() || expected.size() != got.size()) {
        found.push_back(where + ": the storage is missing or of another size");
      } else {
        for (std::size_t at = 0; at < expected.size(); ++at) {
          if (expected[at] == got[at] || (!plain && may_differ(at))) continue;
          found.push_back(where + ": byte " + std::to_string(at) + " is " +
                          std::to_string(static_cast<unsigned char>(got[at])) + ", not " +
                          std::to_string(static_cast<unsigned char>(expected[at])));
        }
      }
      ipc::message_queue::remove(library.c_str());
      ipc::shared_memory_object::remove(own.c_str());
    }
  }
  return found;
}

}  // namespace store_differential
