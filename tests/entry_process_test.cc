// The real Linux sender under a tight memory limit and with a standard error nobody reads.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "queue_fixture.h"

namespace {

// An address-space limit under which the sender starts, but fourteen arguments of 128 KB cannot
// be joined.
constexpr std::uintmax_t limit = 6000000;

TEST_F(sender_process, long_arguments_beyond_the_memory_limit_are_status_one_silently) {
  // With no queue, a sender that runs under the limit ends with status 2.
  if (const auto refusal = address_space_limit_refusal(limit, {sender_path, "0.5"}, 2)) {
    GTEST_SKIP() << *refusal;
  }
  std::vector<std::string> command{sender_path};
  command.insert(command.end(), 14, std::string(128 * 1024 - 1, '1'));
  child_process sender(with_address_space_limit(limit, command));
  EXPECT_EQ(sender.wait(), 1);
  EXPECT_EQ(sender.remaining_output() + sender.error_output(), "") << "status 1 is silent";
}

TEST_F(sender_process, standard_error_without_a_reader_keeps_the_status) {
  const child_streams errors_unread{child_stream::null_device, child_stream::null_device,
                                    child_stream::closed_pipe};
  child_process without_queue({sender_path, "0.5"}, errors_unread);
  EXPECT_EQ(without_queue.wait(), 2);

  auto listener = start_listener({"--max-size", "4", "--step"});
  child_process too_small_a_queue({sender_path, "0.5"}, errors_unread);
  EXPECT_EQ(too_small_a_queue.wait(), 3);
  EXPECT_EQ(stop_stepping(*listener), "stopped: 0 messages left in the queue\n");
}

}  // namespace
