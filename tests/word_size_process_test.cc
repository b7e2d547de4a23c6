// Programs built for 32-bit and for 64-bit Linux on one queue: the queue's layout differs between
// the two word sizes, so a sender of the other size must refuse it rather than store into it.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "queue_fixture.h"

namespace {

const std::string sender_32_path = CONTROL_SENDER_32_PATH;
const std::string listener_32_path = CONTROL_LISTEN_32_PATH;
const std::string store_check_32_path = CONTROL_STORE_CHECK_32_PATH;

// The 32-bit sender's store leaves the bytes that the 32-bit library's send leaves.
TEST(word_sizes, store_of_32_bits_leaves_the_bytes_the_library_send_leaves) {
  child_process check({store_check_32_path});
  EXPECT_EQ(check.wait(), 0) << check.remaining_output();
}

TEST_F(sender_process, sender_refuses_a_queue_of_the_other_word_size) {
  struct word_size_case {
    const char* pairing;
    std::string listener;
    std::string stranger;  // a sender of the other word size
    std::string native;    // a sender of the listener's own word size
  };
  const word_size_case cases[] = {
      {"32-bit listener, 64-bit sender", listener_32_path, sender_path, sender_32_path},
      {"64-bit listener, 32-bit sender", listener_path, sender_32_path, sender_path},
  };
  for (const auto& c : cases) {
    auto listener = start_listener({"--step"}, c.listener);
    child_process stranger({c.stranger, "0.5"});
    EXPECT_EQ(stranger.wait(), 3) << c.pairing;
    EXPECT_NE(stranger.error_output().find("not a queue of this build"), std::string::npos)
        << c.pairing;

    // Nothing was stored, and the receiver works on for a sender of its own word size.
    EXPECT_EQ(run_to_end({c.native, "1.5"}), 0) << c.pairing;
    listener->write_line();
    EXPECT_EQ(listener->read_line(),
              "length 8 priority 0 code 0 value 1.5 bytes 00 00 00 00 00 00 c0 3f")
        << c.pairing;
    EXPECT_EQ(stop_stepping(*listener), "stopped: 0 messages left in the queue\n") << c.pairing;
  }
}

TEST_F(sender_process, programs_of_32_bits_deliver_to_each_other) {
  auto listener = start_listener({"--count", "1"}, listener_32_path);
  EXPECT_EQ(run_to_end({sender_32_path, "-0"}), 0);
  EXPECT_EQ(listener->read_line(),
            "length 8 priority 0 code 0 value -0 bytes 00 00 00 00 00 00 00 80");
  EXPECT_EQ(listener->wait(), 0);
}

}  // namespace
