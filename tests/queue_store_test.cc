// The sender's own store against the library's send, and its bounds in time, on queues under
// names of this process.
#include <unistd.h>

#include <pthread.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/interprocess/ipc/message_queue.hpp>
#include <boost/interprocess/mapped_region.hpp>
#include <boost/interprocess/shared_memory_object.hpp>

#include "channel/library_types.h"
#include "channel/queue_lock.h"
#include "channel/send.h"
#include "file_bytes.h"
#include "store_differential.h"

namespace {

namespace ipc = boost::interprocess;
using namespace std::chrono_literals;
using queue_layout::header_offset;

std::string name_of(const char* role) {
  return std::string("queue_store_test_") + role + "_" + std::to_string(::getpid());
}

std::filesystem::path path_of(const std::string& name) {
  return std::filesystem::path("/dev/shm") / name;
}

// Whatever state a sound queue is in, the sender's store leaves in it exactly the bytes that the
// library's send leaves, with a lock robust (Boost 1.81) or plain (1.74).
TEST(queue_store, leaves_the_bytes_the_library_send_leaves) {
  for (const auto& difference : store_differential::differences()) ADD_FAILURE() << difference;
}

// A queue of the library's making with `sends` messages, and the bytes of its storage.
std::string storage_with(const std::string& name, std::size_t capacity, int sends, bool plain) {
  store_differential::bring_to_state(name, {"", capacity, 8, sends, 0, 0}, plain);
  return read_file(path_of(name));
}

// A clock that a pause moves on by the pause times a thousand, so that seconds pass in moments.
// A send that pauses for more than an hour of that time has lost its bound: its queue's storage
// is then removed, which ends it, so that the test fails instead of waiting for ever.
std::chrono::steady_clock::time_point fast_now;
std::filesystem::path fast_storage;
const send_timing fast_timing = {
    [] { return fast_now; },
    [](std::chrono::milliseconds length) {
      static std::chrono::steady_clock::duration paused{};
      fast_now += length * 1000;
      paused += length * 1000;
      if (paused > std::chrono::hours(1)) {
        std::filesystem::remove(fast_storage);
        paused = {};
      }
      std::this_thread::sleep_for(std::chrono::microseconds(10));
    },
};

// The lock's words set to anything this build's library never makes are refused before the lock
// is touched, and nothing is written.
TEST(queue_store, locks_and_conditions_of_other_kinds_are_refused_untouched) {
  struct damage_case {
    const char* damage;
    std::size_t offset;  // in the header
    std::uint32_t value;
  };
  const std::size_t kind = queue_layout::field::lock + offsetof(pthread_mutex_t, __data.__kind);
  const std::size_t word = queue_layout::field::lock + offsetof(pthread_mutex_t, __data.__lock);
  const damage_case cases[] = {
      {"priority-protect lock", kind, 0x40},
      {"process-shared priority-protect lock", kind, 0xc0},
      {"priority-inheriting robust lock", kind, 0xa0},
      {"lock with elision", kind, 0x100},
      {"recursive lock", kind, 0x81},
      {"plain lock word out of range", word, 7},
  };
  const std::string name = name_of("kinds");
  for (const auto& c : cases) {
    std::string bytes = storage_with(name, 4, 1, c.offset == word);
    std::memcpy(bytes.data() + header_offset + c.offset, &c.value, sizeof c.value);
    write_file(path_of(name), bytes);
    const send_result sent = send_to_queue(name.c_str(), {0, 1}, fast_timing);
    EXPECT_EQ(sent.status, send_status::queue_failure) << c.damage;
    EXPECT_TRUE(read_file(path_of(name)) == bytes) << c.damage << ": a byte changed";
  }
  ipc::message_queue::remove(name.c_str());
}

// glibc with elision enabled marks a plain mutex's kind so at its first lock (0x180), or as one
// never elided (0x280); the protocol on the words is the same, and the sender stores, as the
// library does.
TEST(queue_store, plain_lock_marked_for_elision_is_taken) {
  const std::size_t kind_at =
      header_offset + queue_layout::field::lock + offsetof(pthread_mutex_t, __data.__kind);
  const std::string name = name_of("elision");
  for (const std::uint32_t kind : {0x180u, 0x280u}) {
    std::string bytes = storage_with(name, 4, 1, true);
    std::memcpy(bytes.data() + kind_at, &kind, sizeof kind);
    write_file(path_of(name), bytes);
    EXPECT_EQ(send_to_queue(name.c_str(), {0, 1}, fast_timing).status, send_status::stored)
        << std::hex << kind;
    ipc::message_queue queue(ipc::open_only, name.c_str());
    EXPECT_EQ(queue.get_num_msg(), 2u) << std::hex << kind;
  }
  ipc::message_queue::remove(name.c_str());
}

TEST(queue_store, setup_that_never_ends_is_given_up_after_300_seconds) {
  const std::string name = name_of("setup");
  fast_storage = path_of(name);
  for (const char* storage : {"", "\1\0\0\0"}) {
    write_file(path_of(name), std::string(storage, std::strlen(storage) == 0 ? 0 : 4));
    const auto begun = fast_now;
    const send_result sent = send_to_queue(name.c_str(), {0, 1}, fast_timing);
    EXPECT_EQ(sent.status, send_status::queue_failure);
    EXPECT_STREQ(sent.reason,
                 "the queue's set-up never finished: its receiver seems to have died while "
                 "making it");
    EXPECT_GT(fast_now - begun, 300s);
    EXPECT_LT(fast_now - begun, 360s);
  }
  std::filesystem::remove(path_of(name));
}

TEST(queue_store, storage_of_two_or_three_bytes_is_damaged_not_a_setup) {
  const std::string name = name_of("short");
  for (const std::size_t size : {2, 3}) {
    write_file(path_of(name), std::string(size, '\0'));
    const auto begun = fast_now;
    const send_result sent = send_to_queue(name.c_str(), {0, 1}, fast_timing);
    EXPECT_EQ(sent.status, send_status::queue_failure) << size;
    EXPECT_EQ(fast_now, begun) << size << " bytes: waited";
  }
  std::filesystem::remove(path_of(name));
}

}  // namespace
