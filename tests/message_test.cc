/*
 * Pins down what both ends of the queue must agree on: the eight bytes of a message, compared
 * through a raw copy, and the queue's name.
 */
#include "channel/message.h"

#include <array>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>

namespace {

using image = std::array<unsigned char, 8>;

image bytes_of(const control_message& message) {
  image bytes;
  std::memcpy(bytes.data(), &message, sizeof message);
  return bytes;
}

TEST(control_message, lies_in_memory_as_the_receiver_reads_it) {
  struct byte_case {
    float value;
    image bytes;
  };
  // 1.5f is 0x3fc00000, stored low byte first as 00 00 c0 3f after four zero bytes of code. -0.0f
  // equals 0.0f as a float, so only the bytes tell those rows apart.
  const byte_case cases[] = {
      {1.5f, {0, 0, 0, 0, 0x00, 0x00, 0xc0, 0x3f}},
      {-2.0f, {0, 0, 0, 0, 0x00, 0x00, 0x00, 0xc0}},
      {-0.0f, {0, 0, 0, 0, 0x00, 0x00, 0x00, 0x80}},
      {0.0f, {0, 0, 0, 0, 0x00, 0x00, 0x00, 0x00}},
      {std::numeric_limits<float>::infinity(), {0, 0, 0, 0, 0x00, 0x00, 0x80, 0x7f}},
      {std::numeric_limits<float>::denorm_min(), {0, 0, 0, 0, 0x01, 0x00, 0x00, 0x00}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bytes_of(control_message{0, c.value}), c.bytes) << c.value;
  }
}

TEST(control_message, queue_name_is_the_receivers) {
  EXPECT_STREQ(control_queue_name, "zenq_control");
}

}  // namespace
