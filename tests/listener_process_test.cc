// The real listener refusing what it cannot build, and the real sender finding no queue after it.
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "queue_fixture.h"

namespace {

const std::string prlimit_path = "/usr/bin/prlimit";

// Address-space limits under which the listener starts, but no message buffer of 100 MB fits,
// or such a buffer fits but the mapping of a queue of 800 MB does not.
const std::string no_room_for_the_buffer = "--as=60000000";
const std::string no_room_for_the_mapping = "--as=200000000";

struct run_result {
  int status;
  std::string output;
  std::string errors;
};

run_result run(const std::vector<std::string>& command) {
  child_process process(command);
  process.close_input();
  const int status = process.wait();
  return {status, process.remaining_output(), process.error_output()};
}

std::vector<std::string> listener_with(std::vector<std::string> options) {
  options.insert(options.begin(), listener_path);
  return options;
}

std::vector<std::string> limited_listener_with(const std::string& limit,
                                               const std::vector<std::string>& options) {
  auto command = listener_with(options);
  command.insert(command.begin(), {prlimit_path, limit});
  return command;
}

// False for a build, such as one with AddressSanitizer, that cannot start under the limit.
bool listener_starts_under(const std::string& limit) {
  return run(limited_listener_with(limit, {"--help"})).status == 0;
}

TEST_F(sender_process, listener_refuses_a_queue_it_cannot_build) {
  struct refused_case {
    std::vector<std::string> options;
    std::string reason;
  };
  const refused_case cases[] = {
      {{"--capacity", "1152921504606846976"}, "more than 1 GiB"},
      {{"--capacity", "576460752303423488"}, "more than 1 GiB"},  // its size wraps to almost 0
      {{"--max-size", "18446744073709551615"}, "more than 1 GiB"},
      {{"--max-size", "1000000000000"}, "more than 1 GiB"},
      {{"--max-size", "4294967296", "--capacity", "4294967296"}, "more than 1 GiB"},
      {{"--capacity", "100000000"}, "would take 3200000208 bytes, more than 1 GiB"},
      {{"--max-size", "1073741824", "--capacity", "1"}, "more than 1 GiB"},
  };
  for (const auto& c : cases) {
    const std::string shown = c.options.front() + " " + c.options.back();
    const auto result = run(listener_with(c.options));
    EXPECT_EQ(result.status, 64) << shown;
    EXPECT_EQ(result.output, "") << shown;
    EXPECT_EQ(result.errors.rfind("control_listen: ", 0), 0u) << result.errors;
    EXPECT_NE(result.errors.find(c.reason), std::string::npos) << result.errors;
    EXPECT_EQ(std::count(result.errors.begin(), result.errors.end(), '\n'), 1) << result.errors;
    EXPECT_FALSE(queue_exists()) << shown;
    EXPECT_EQ(send({"0.5"}), 2) << "a sender finds no queue instead of waiting";
  }
}

TEST_F(sender_process, listener_refuses_a_queue_beyond_the_free_shared_memory) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to mount a small /dev/shm of its own";
  // 3.2 MB of queue against 1 MiB free; what the listener leaves behind is listed after it.
  const auto result =
      run({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
           "mount -t tmpfs -o size=1m tmpfs /dev/shm || exit 99; \"$0\" "
           "--capacity 100000; status=$?; ls -A /dev/shm; exit $status",
           listener_path});
  EXPECT_EQ(result.status, 64) << result.errors;
  EXPECT_EQ(result.output, "") << "nothing left in /dev/shm";
  EXPECT_NE(result.errors.find("more than the 1048576 bytes free in /dev/shm"), std::string::npos)
      << result.errors;
}

TEST_F(sender_process, listener_that_fails_after_creating_its_storage_removes_it) {
  if (!listener_starts_under(no_room_for_the_mapping)) {
    GTEST_SKIP() << "this build of the listener needs more address space than the limit leaves";
  }
  const auto result = run(limited_listener_with(no_room_for_the_mapping,
                                                {"--max-size", "100000000", "--capacity", "8"}));
  EXPECT_EQ(result.status, 3) << result.errors;
  EXPECT_NE(result.errors.find("control_listen: the queue \"zenq_control\" failed"),
            std::string::npos)
      << result.errors;
  EXPECT_FALSE(queue_exists());
  EXPECT_EQ(send({"0.5"}), 2);
}

TEST_F(sender_process, failing_listeners_leave_another_listeners_queue_alone) {
  const bool limit_works = listener_starts_under(no_room_for_the_buffer);
  auto first = start_listener({"--step"});
  EXPECT_EQ(run(listener_with({"--capacity", "100000000"})).status, 64);
  EXPECT_EQ(run(listener_with({})).status, 2);
  if (limit_works) {
    const auto result = run(limited_listener_with(no_room_for_the_buffer,
                                                  {"--max-size", "100000000", "--capacity", "1"}));
    EXPECT_EQ(result.status, 3);
    EXPECT_NE(result.errors.find("no memory for a message buffer"), std::string::npos)
        << result.errors;
  }
  ASSERT_TRUE(queue_exists());
  EXPECT_EQ(send({"6"}), 0);
  first->write_line();
  EXPECT_EQ(first->read_line(), "length 8 priority 0 code 0 value 6 bytes 00 00 00 00 00 00 c0 40");
  EXPECT_EQ(stop_stepping(*first), "stopped: 0 messages left in the queue\n");
}

TEST_F(sender_process, listener_prints_its_usage_on_stdout_only_when_asked) {
  const auto help = run(listener_with({"--help"}));
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.output.rfind("usage: control_listen ", 0), 0u) << help.output;
  EXPECT_EQ(help.errors, "");

  const std::vector<std::vector<std::string>> wrong = {
      {"--bogus"}, {"--capacity"}, {"--capacity", "0"}, {"--max-size", "-1"}, {"--count", "x"}};
  for (const auto& options : wrong) {
    const auto result = run(listener_with(options));
    EXPECT_EQ(result.status, 64) << options.front();
    EXPECT_EQ(result.output, "");
    EXPECT_EQ(result.errors, help.output) << options.front();
    EXPECT_FALSE(queue_exists());
  }
}

}  // namespace
