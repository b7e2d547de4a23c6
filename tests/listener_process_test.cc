// The real listener refusing what it cannot build, and the real sender finding no queue after it.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "private_shared_memory.h"
#include "queue_fixture.h"

namespace {

using namespace std::chrono_literals;

// Address-space limits under which the listener starts, but no message buffer of 100 MB fits,
// or such a buffer fits but the mapping of a queue of 800 MB does not.
constexpr std::uintmax_t no_room_for_the_buffer = 60000000;
constexpr std::uintmax_t no_room_for_the_mapping = 200000000;

std::vector<std::string> listener_with(std::vector<std::string> options) {
  options.insert(options.begin(), listener_path);
  return options;
}

// Why the listener cannot start under the limit: the system refuses it, or this build, such as
// one with AddressSanitizer, needs more address space than it leaves.
std::optional<std::string> listener_refused_under(std::uintmax_t limit) {
  return address_space_limit_refusal(limit, listener_with({"--help"}), 0);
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
    const auto result = run_for_output(listener_with(c.options));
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
  // 3.2 MB of queue against 1 MiB free; what the listener leaves behind is listed after it.
  const auto result = run_in_private_shared_memory(
      1 << 20, "\"$0\" --capacity 100000; status=$?; ls -A /dev/shm; exit $status",
      {listener_path});
  if (result.refusal) GTEST_SKIP() << *result.refusal;
  EXPECT_EQ(result.status, 64) << result.errors;
  EXPECT_EQ(result.output, "") << "nothing left in /dev/shm";
  EXPECT_NE(result.errors.find("more than the 1048576 bytes free in /dev/shm"), std::string::npos)
      << result.errors;
}

TEST_F(sender_process, listener_that_fails_after_creating_its_storage_removes_it) {
  if (const auto refusal = listener_refused_under(no_room_for_the_mapping)) {
    GTEST_SKIP() << *refusal;
  }
  const auto result = run_for_output(with_address_space_limit(
      no_room_for_the_mapping, listener_with({"--max-size", "100000000", "--capacity", "8"})));
  EXPECT_EQ(result.status, 3) << result.errors;
  EXPECT_NE(result.errors.find("control_listen: the queue \"zenq_control\" failed"),
            std::string::npos)
      << result.errors;
  EXPECT_FALSE(queue_exists());
  EXPECT_EQ(send({"0.5"}), 2);
}

TEST_F(sender_process, failing_listeners_leave_another_listeners_queue_alone) {
  const bool limit_works = !listener_refused_under(no_room_for_the_buffer);
  auto first = start_listener({"--step"});
  EXPECT_EQ(run_for_output(listener_with({"--capacity", "100000000"})).status, 64);
  EXPECT_EQ(run_for_output(listener_with({})).status, 2);
  if (limit_works) {
    const auto result = run_for_output(with_address_space_limit(
        no_room_for_the_buffer, listener_with({"--max-size", "100000000", "--capacity", "1"})));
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

TEST_F(sender_process, stepping_listener_stops_at_the_end_of_its_input_at_any_moment) {
  struct end_case {
    const char* moment;
    std::size_t lines;    // written at once, then the input ends
    std::size_t sent;     // values 1, 2, ... sent before the lines
    std::size_t printed;  // one message per line, as far as there are messages
  };
  const end_case cases[] = {
      {"before any line", 0, 1, 0},
      {"while it waits for a message", 1, 0, 0},
      {"while it waits, with lines read ahead", 3, 1, 1},
      {"with messages left for lines never read", 1, 2, 1},
  };
  const std::string values[] = {"1 bytes 00 00 00 00 00 00 80 3f",
                                "2 bytes 00 00 00 00 00 00 00 40"};
  for (const auto& c : cases) {
    auto listener = start_listener({"--step"});
    for (std::size_t value = 1; value <= c.sent; ++value) {
      EXPECT_EQ(send({std::to_string(value)}), 0) << c.moment;
    }
    if (c.lines > 0) listener->write_line(std::string(c.lines - 1, '\n'));
    for (std::size_t message = 0; message < c.printed; ++message) {
      EXPECT_EQ(listener->read_line(), "length 8 priority 0 code 0 value " + values[message])
          << c.moment;
    }
    listener->close_input();
    EXPECT_EQ(listener->wait(), 0) << c.moment << ": it must not wait on";
    const std::size_t left = c.sent - c.printed;
    EXPECT_EQ(listener->remaining_output(), "stopped: " + std::to_string(left) +
                                                (left == 1 ? " message" : " messages") +
                                                " left in the queue\n")
        << c.moment;
    EXPECT_FALSE(queue_exists()) << c.moment;
  }
}

// The folder of the line of senders waiting on the full queue goes with the queue, however the
// listener ends, and the waiter ends with status 2. A link under the folder's name is left as it
// is, and nothing is removed through it.
TEST_F(sender_process, listener_removes_the_line_of_waiting_senders_with_its_queue) {
  namespace fs = std::filesystem;
  const fs::path line_folder = "/dev/shm/zenq_control.waiting_line";
  const auto someone_waits_in_line = [&] {
    std::error_code failure;
    for (fs::directory_iterator it(line_folder, failure), end; !failure && it != end;
         it.increment(failure)) {
      if (it->path().filename().string().rfind("new-", 0) != 0) return true;
    }
    return false;
  };
  struct end_case {
    const char* how;
    int signal;  // 0: its input ends
  };
  const end_case cases[] = {{"its input ends", 0}, {"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}};
  for (const auto& c : cases) {
    auto listener = start_listener({"--capacity", "1", "--step"});
    EXPECT_EQ(send({"1"}), 0) << c.how;
    child_process waiter({sender_path, "2"});
    for (int i = 0; i < 1000 && !someone_waits_in_line(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(someone_waits_in_line()) << c.how;
    if (c.signal == 0) {
      listener->close_input();
    } else {
      listener->send_signal(c.signal);
    }
    EXPECT_EQ(listener->wait(), 0) << c.how;
    EXPECT_EQ(waiter.wait(10s), 2) << c.how;
    EXPECT_FALSE(fs::exists(line_folder)) << c.how;
  }
  const fs::path target = "/dev/shm/line_link_target";
  fs::create_directory(target);
  { std::ofstream(target / "kept") << "kept"; }
  fs::create_directory_symlink(target, line_folder);
  auto listener = start_listener({"--step"});
  EXPECT_EQ(stop_stepping(*listener), "stopped: 0 messages left in the queue\n");
  EXPECT_TRUE(fs::is_symlink(line_folder));
  EXPECT_TRUE(fs::exists(target / "kept"));
  fs::remove(line_folder);
  fs::remove_all(target);
}

// A --replace that cannot remove the queue says why and leaves the queue as it was.
void expect_replace_refused(const run_result& result, const std::string& reason) {
  EXPECT_EQ(result.status, 4) << result.errors;
  EXPECT_EQ(result.output, "");
  const std::string refused =
      "control_listen: --replace cannot remove the queue \"zenq_control\" that exists already: ";
  EXPECT_EQ(result.errors, refused + reason + "\n");
  EXPECT_TRUE(queue_exists());
}

TEST_F(sender_process, replace_that_cannot_remove_the_queue_is_status_four) {
  ASSERT_TRUE(std::filesystem::create_directories(queue_storage / "inside"));
  expect_replace_refused(run_for_output(listener_with({"--replace", "--step"})), "Is a directory");
  std::filesystem::remove_all(queue_storage);
}

TEST_F(sender_process, replace_leaves_another_user_s_queue_to_its_listener) {
  if (const auto refusal = another_user_refusal()) GTEST_SKIP() << *refusal;
  const auto shared_memory = std::filesystem::status(queue_storage.parent_path()).permissions();
  if ((shared_memory & std::filesystem::perms::sticky_bit) == std::filesystem::perms::none) {
    GTEST_SKIP() << "/dev/shm has no sticky bit, so any user may remove a queue in it";
  }
  auto first = start_listener({"--step"});
  expect_replace_refused(run_for_output(as_another_user(listener_with({"--replace", "--step"}))),
                         "the queue belongs to user root: only that user, or an administrator, "
                         "can remove it");
  EXPECT_EQ(send({"6"}), 0);
  first->write_line();
  EXPECT_EQ(first->read_line(), "length 8 priority 0 code 0 value 6 bytes 00 00 00 00 00 00 c0 40");
  EXPECT_EQ(stop_stepping(*first), "stopped: 0 messages left in the queue\n");
}

TEST_F(sender_process, listener_prints_its_usage_on_stdout_only_when_asked) {
  const auto help = run_for_output(listener_with({"--help"}));
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.output.rfind("usage: control_listen ", 0), 0u) << help.output;
  EXPECT_NE(help.output.find("SIGHUP"), std::string::npos) << help.output;
  EXPECT_EQ(help.errors, "");
}

TEST_F(sender_process, listener_names_the_option_and_the_rule_of_a_usage_error) {
  struct usage_case {
    std::vector<std::string> options;
    std::string line;
  };
  const usage_case cases[] = {
      {{"--bogus"}, "unknown option \"--bogus\""},
      {{"--step", "-x"}, "unknown option \"-x\""},
      {{""}, "unknown option \"\""},
      {{"--capacity"}, "--capacity needs a value"},
      {{"--count"}, "--count needs a value"},
      {{"--capacity", "0"}, "--capacity needs a whole number from 1 up, not \"0\""},
      {{"--max-size", "x"}, "--max-size needs a whole number from 0 up, not \"x\""},
      {{"--max-size", "-1"}, "--max-size needs a whole number from 0 up, not \"-1\""},
      {{"--max-size", ""}, "--max-size needs a whole number from 0 up, not \"\""},
      {{"--count", "2x"}, "--count needs a whole number from 0 up, not \"2x\""},
      {{"--count", "18446744073709551616"},
       "--count needs a whole number from 0 up, not \"18446744073709551616\""},
      {{"--capacity", "--step"}, "--capacity needs a whole number from 1 up, not \"--step\""},
      {{"--inspect", "--step"}, "--inspect takes no other option"},
      {{"--help", "--bogus"}, "unknown option \"--bogus\""},
  };
  for (const auto& c : cases) {
    const auto result = run_for_output(listener_with(c.options));
    EXPECT_EQ(result.status, 64) << c.line;
    EXPECT_EQ(result.output, "") << c.line;
    EXPECT_EQ(result.errors,
              "control_listen: " + c.line + "\nrun control_listen --help for the usage\n");
    EXPECT_FALSE(queue_exists()) << c.line;
  }
}

TEST_F(sender_process, listener_prints_its_version) {
  const auto result = run_for_output(listener_with({"--version"}));
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.output, std::string("control_listen ") + CONTROL_SENDER_VERSION + "\n");
  EXPECT_EQ(result.errors, "");
}

// SIGHUP comes when the listener's terminal closes.
TEST_F(sender_process, stop_signal_removes_the_queue_also_while_a_step_waits) {
  struct stop_case {
    const char* shown;
    std::vector<std::string> options;
    int signal;
    bool line_first;  // a step taken first, so that it waits for a message
  };
  const stop_case cases[] = {
      {"SIGINT", {}, SIGINT, false},
      {"SIGTERM", {}, SIGTERM, false},
      {"SIGHUP", {}, SIGHUP, false},
      {"SIGTERM while a step waits for a line", {"--step"}, SIGTERM, false},
      {"SIGHUP while a step waits for a line", {"--step"}, SIGHUP, false},
      {"SIGHUP while a step waits for a message", {"--step"}, SIGHUP, true},
  };
  for (const auto& c : cases) {
    auto listener = start_listener(c.options);
    if (c.line_first) listener->write_line();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    listener->send_signal(c.signal);
    EXPECT_EQ(listener->wait(), 0) << c.shown;
    EXPECT_EQ(listener->remaining_output(), "stopped: 0 messages left in the queue\n") << c.shown;
    EXPECT_FALSE(queue_exists()) << c.shown;
    EXPECT_EQ(send({"0.5"}), 2) << c.shown << ": no sender stores into a queue nobody reads";
  }
}

// As in `control_listen | head -n 1`: the reader takes the first line and goes. A sender that comes
// at once finds the queue, or none when the listener saw the reader go first.
TEST_F(sender_process, listener_whose_reader_went_away_stops_and_removes_its_queue) {
  auto listener = start_listener();
  listener->close_output();
  const int sent = send({"0.5"});
  EXPECT_TRUE(sent == 0 || sent == 2) << sent;
  EXPECT_EQ(listener->wait(), 1);
  EXPECT_EQ(listener->error_output(),
            "control_listen: cannot write to standard output: Broken pipe\n");
  EXPECT_FALSE(queue_exists());
  EXPECT_EQ(send({"0.5"}), 2);
}

// As in `control_listen | head -n 1` when no message comes: the reader goes while the listener
// idles, polling its queue or waiting for a step, and the listener ends without a write.
TEST_F(sender_process, listener_whose_reader_leaves_while_it_idles_stops_and_removes_its_queue) {
  const std::vector<std::string> idle_cases[] = {{}, {"--step"}};
  for (const auto& options : idle_cases) {
    const std::string shown = options.empty() ? "polling" : "waiting for a step";
    auto listener = start_listener(options);
    std::this_thread::sleep_for(100ms);
    listener->close_output();
    // Seen within a second: the longest pause between looks is 10 ms.
    EXPECT_EQ(listener->wait(5s), 1) << shown;
    EXPECT_EQ(listener->error_output(),
              "control_listen: cannot write to standard output: Broken pipe\n")
        << shown;
    EXPECT_FALSE(queue_exists()) << shown;
  }
}

// Under an address-space limit the listener fails wherever its memory runs out: before the queue
// exists, in the library's creation of it, or after it (mapping the header, its output's buffer).
// The limits between one that leaves no room for the message buffer and one under which it
// starts are tried by bisection, each run must end without leaving its queue, and the highest
// limits under which it fails are tried all.
TEST_F(sender_process, listener_that_fails_anywhere_under_a_memory_limit_leaves_no_queue) {
  const std::uintmax_t page = 4096, enough = 600000000;
  if (const auto refusal = listener_refused_under(enough)) GTEST_SKIP() << *refusal;
  const auto started_under = [&](std::uintmax_t limit) {
    child_process listener(
        with_address_space_limit(
            limit, listener_with({"--max-size", "100000000", "--capacity", "1", "--step"})),
        {child_stream::closed_pipe, child_stream::null_device, child_stream::pipe});
    const int status = listener.wait();
    const std::string errors = listener.error_output();
    EXPECT_TRUE(status == 0 || status == 3) << limit << ": status " << status << ": " << errors;
    EXPECT_FALSE(queue_exists()) << "left behind under a limit of " << limit << ": " << errors;
    boost::interprocess::message_queue::remove("zenq_control");
    return status == 0;
  };
  std::uintmax_t fails = no_room_for_the_buffer / page, starts = enough / page;
  ASSERT_FALSE(started_under(fails * page));
  ASSERT_TRUE(started_under(starts * page));
  while (starts - fails > 1) {
    const std::uintmax_t middle = fails + (starts - fails) / 2;
    (started_under(middle * page) ? starts : fails) = middle;
  }
  for (std::uintmax_t below = 1; below <= 8; ++below) started_under((starts - below) * page);
}

// A live process that holds a robust lock for long, as one stopped in a debugger does, is waited
// for: the queue and the messages in it are kept.
TEST_F(sender_process, live_holder_of_a_robust_lock_costs_no_message) {
  auto listener = start_listener({"--step"});
  EXPECT_EQ(send({"1"}), 0);
  EXPECT_EQ(send({"2"}), 0);
  child_process holder({HOLD_QUEUE_LOCK_PATH, "--for", "3000"});
  EXPECT_EQ(holder.read_line(), "holding the lock of \"zenq_control\"");
  listener->write_line("\n");
  EXPECT_EQ(listener->read_line(30000ms),
            "length 8 priority 0 code 0 value 1 bytes 00 00 00 00 00 00 80 3f");
  EXPECT_EQ(holder.wait(), 0) << "the holder released the lock before the first message";
  EXPECT_EQ(listener->read_line(),
            "length 8 priority 0 code 0 value 2 bytes 00 00 00 00 00 00 00 40");
  EXPECT_EQ(stop_stepping(*listener), "stopped: 0 messages left in the queue\n");
  EXPECT_EQ(listener->error_output(), "");
}

}  // namespace
