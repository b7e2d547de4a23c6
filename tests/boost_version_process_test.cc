// Programs built with Boost 1.74, as receivers in the field may be, beside this build's (1.81) on
// one queue: both versions lay the queue out alike, and only the kind of its lock differs (1.81
// makes a robust mutex, 1.74 a plain one), so each version's sender delivers into the other's
// queue.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "queue_fixture.h"

namespace {

using namespace std::chrono_literals;

// The programs of one word size, built with each Boost version.
struct platform {
  const char* name;
  std::string sender_1_81;
  std::string listener_1_81;
  std::string sender_1_74;
  std::string listener_1_74;
};

const std::vector<platform> platforms = {
#ifdef CONTROL_SENDER_BOOST174_PATH
    {"64-bit Linux", sender_path, listener_path, CONTROL_SENDER_BOOST174_PATH,
     CONTROL_LISTEN_BOOST174_PATH},
#endif
#ifdef CONTROL_SENDER_BOOST174_32_PATH
    {"32-bit Linux", CONTROL_SENDER_32_PATH, CONTROL_LISTEN_32_PATH,
     CONTROL_SENDER_BOOST174_32_PATH, CONTROL_LISTEN_BOOST174_32_PATH},
#endif
};

TEST_F(sender_process, senders_of_either_boost_version_deliver_to_the_other_s_listener) {
  struct pairing_case {
    const char* pairing;
    std::string platform::*listener;
    std::string platform::*sender;
    std::string text;
    std::string line;
  };
  const pairing_case cases[] = {
      {"1.74 listener, 1.81 sender", &platform::listener_1_74, &platform::sender_1_81, "1.5",
       "length 8 priority 0 code 0 value 1.5 bytes 00 00 00 00 00 00 c0 3f"},
      {"1.81 listener, 1.74 sender", &platform::listener_1_81, &platform::sender_1_74, "-0",
       "length 8 priority 0 code 0 value -0 bytes 00 00 00 00 00 00 00 80"},
  };
  for (const auto& p : platforms) {
    for (const auto& c : cases) {
      auto listener = start_listener({"--count", "1"}, p.*c.listener);
      child_process sender({p.*c.sender, c.text});
      EXPECT_EQ(sender.wait(), 0) << p.name << ", " << c.pairing;
      EXPECT_EQ(sender.error_output(), "") << p.name << ", " << c.pairing;
      EXPECT_EQ(listener->read_line(), c.line) << p.name << ", " << c.pairing;
      EXPECT_EQ(listener->wait(), 0) << p.name << ", " << c.pairing;
    }
  }
}

TEST_F(sender_process, sender_of_1_81_waits_for_room_in_a_full_queue_of_1_74) {
  for (const auto& p : platforms) {
    auto listener = start_listener({"--capacity", "1", "--step"}, p.listener_1_74);
    EXPECT_EQ(run_to_end({p.sender_1_74, "1"}), 0) << p.name;
    child_process waiting({p.sender_1_81, "2"});
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(waiting.running()) << p.name << ": the queue is full, so the send waits";

    listener->write_line();
    EXPECT_EQ(listener->read_line(),
              "length 8 priority 0 code 0 value 1 bytes 00 00 00 00 00 00 80 3f")
        << p.name;
    EXPECT_EQ(waiting.wait(), 0) << p.name;
    listener->write_line();
    EXPECT_EQ(listener->read_line(),
              "length 8 priority 0 code 0 value 2 bytes 00 00 00 00 00 00 00 40")
        << p.name;
    EXPECT_EQ(stop_stepping(*listener), "stopped: 0 messages left in the queue\n") << p.name;
  }
}

}  // namespace
