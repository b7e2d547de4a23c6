// The real sender started by a parent that left its signals and timers in any state: no inherited
// mask, action or timer changes a status or a bound.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/interprocess/ipc/message_queue.hpp>
#include <boost/interprocess/mapped_region.hpp>
#include <boost/interprocess/shared_memory_object.hpp>

#include "channel/library_types.h"
#include "queue_fixture.h"

namespace {

namespace ipc = boost::interprocess;
using namespace std::chrono_literals;

const std::string with_signal_state_path = WITH_SIGNAL_STATE_PATH;
// A sanitizer's start-up outlasts the 1 ms of a parent's interval timer, before any code of the
// sender's own can run.
#if defined(__SANITIZE_ADDRESS__)
const char* const parent_states[] = {"block-alarm", "ignore-alarm", "pending-alarm"};
#else
const char* const parent_states[] = {"block-alarm", "ignore-alarm", "pending-alarm",
                                     "interval-timer"};
#endif

std::vector<std::string> sender_left(const char* state, const std::string& value) {
  return {with_signal_state_path, state, sender_path, value};
}

std::string line_of(const char* bytes) {
  return std::string("length 8 priority 0 code 0 value ") + bytes;
}

TEST_F(sender_process, parent_signal_state_changes_no_stored_status) {
  for (const char* state : parent_states) {
    auto listener = start_listener({"--count", "1"});
    EXPECT_EQ(run_to_end(sender_left(state, "0.5")), 0) << state;
    EXPECT_EQ(listener->read_line().value_or("").rfind(line_of("0.5 bytes"), 0), 0u) << state;
    EXPECT_EQ(listener->wait(), 0) << state;
  }
}

TEST_F(sender_process, parent_signal_state_changes_no_wait_for_room) {
  for (const char* state : parent_states) {
    auto listener = start_listener({"--capacity", "1", "--step"});
    ASSERT_EQ(send({"1"}), 0) << state;
    child_process waiting(sender_left(state, "2"));
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(waiting.running()) << state << ": the queue is full, so the send waits";
    listener->write_line();
    EXPECT_EQ(listener->read_line().value_or("").rfind(line_of("1 bytes"), 0), 0u) << state;
    EXPECT_EQ(waiting.wait(10s), 0) << state;
    listener->write_line();
    EXPECT_EQ(listener->read_line().value_or("").rfind(line_of("2 bytes"), 0), 0u) << state;
    EXPECT_EQ(stop_stepping(*listener), "stopped: 0 messages left in the queue\n") << state;
  }
}

// The receive condition's internal lock taken for good makes the C library's wake-up wait for
// ever: the sender's 2 s bound ends it, stored, whatever the parent did with SIGALRM.
TEST_F(sender_process, parent_signal_state_keeps_the_bound_of_the_wake_up) {
  for (const char* state : parent_states) {
    ipc::message_queue queue(ipc::create_only, "zenq_control", 4, 8);
    {
      ipc::shared_memory_object storage(ipc::open_only, "zenq_control", ipc::read_write);
      ipc::mapped_region region(storage, ipc::read_write);
      auto& header = *reinterpret_cast<queue_layout::queue_header*>(
          static_cast<char*>(region.get_address()) + queue_layout::header_offset);
      auto& condition = *reinterpret_cast<pthread_cond_t*>(&header.m_cond_recv);
      header.m_blocked_receivers = 1;
      condition.__data.__wrefs = 9;         // one waiter, process-shared
      condition.__data.__g1_orig_size = 2;  // its internal lock held, with waiters
    }
    const auto start = std::chrono::steady_clock::now();
    child_process sender(sender_left(state, "0.25"));
    EXPECT_EQ(sender.wait(10s), 0) << state;
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 1900ms) << state;
    EXPECT_LT(took, 5s) << state;
    EXPECT_EQ(queue.get_num_msg(), 1u) << state;
    ipc::message_queue::remove("zenq_control");
  }
}

}  // namespace
