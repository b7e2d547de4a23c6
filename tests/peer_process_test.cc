// The queue's other users dying or going away, with the real sender and the real listener: the
// sender never hangs, and a dead holder of the queue's lock is found rather than waited on.
#include <unistd.h>

#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "file_bytes.h"
#include "private_shared_memory.h"
#include "queue_fixture.h"
#include "queue_storage_builders.h"

namespace {

using namespace std::chrono_literals;
using namespace queue_storage_builders;

const std::string hold_queue_lock_path = HOLD_QUEUE_LOCK_PATH;
const std::string strace_path = "/usr/bin/strace";

// A command run under strace with `options`. A sanitizer's leak check cannot run under a tracer,
// so it is turned off for the traced program.
std::vector<std::string> traced(std::vector<std::string> options,
                                const std::vector<std::string>& command) {
  options.insert(options.begin(), {"/usr/bin/env", "ASAN_OPTIONS=detect_leaks=0", strace_path});
  options.insert(options.end(), command.begin(), command.end());
  return options;
}

const std::string line_of_two = "length 8 priority 0 code 0 value 2 bytes 00 00 00 00 00 00 00 40";

// Fills the queue of one message of a listener that waits for steps, then starts a sender that
// waits for room.
std::unique_ptr<child_process> start_waiting_sender() {
  EXPECT_EQ(run_to_end({sender_path, "1"}), 0);
  auto waiting = std::make_unique<child_process>(std::vector<std::string>{sender_path, "2"});
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(waiting->running()) << "the queue is full, so the send waits";
  return waiting;
}

TEST_F(sender_process, queue_removed_while_a_sender_waits_ends_the_wait_with_status_two) {
  auto listener = start_listener({"--capacity", "1", "--step"});
  auto waiting = start_waiting_sender();
  EXPECT_EQ(stop_stepping(*listener), "stopped: 1 message left in the queue\n");
  ASSERT_FALSE(queue_exists()) << "the listener removes its queue";
  EXPECT_EQ(waiting->wait(10s), 2);
  EXPECT_NE(waiting->error_output().find("removed while this sender waited"), std::string::npos);
}

TEST_F(sender_process, queue_replaced_while_a_sender_waits_gets_the_message) {
  auto old_listener = start_listener({"--capacity", "1", "--step"});
  auto waiting = start_waiting_sender();
  // A receiver restarted: its new queue replaces the old one under the same name.
  auto new_listener = start_listener({"--replace", "--count", "1"});
  EXPECT_EQ(waiting->wait(10s), 0);
  EXPECT_EQ(new_listener->read_line(), line_of_two);
  EXPECT_EQ(new_listener->wait(), 0);
}

// A process that took the queue's lock and ended without releasing it, as one killed during a
// store does. A robust lock (what this build's listener makes) tells the next locker that its
// holder died; a plain one (what receivers built with Boost 1.74 make) stays held for ever.
struct holder_case {
  const char* lock;
  std::vector<std::string> hold;
};
const holder_case holder_cases[] = {
    {"robust", {hold_queue_lock_path}},
    {"plain", {hold_queue_lock_path, "--plain"}},
};

TEST_F(sender_process, dead_lock_holder_is_status_three_not_a_hang) {
  for (const auto& c : holder_cases) {
    auto listener = start_listener({"--step"});
    ASSERT_EQ(run_to_end(c.hold), 0) << c.lock;
    child_process sender({sender_path, "0.5"});
    EXPECT_EQ(sender.wait(30s), 3) << c.lock;
    EXPECT_NE(sender.error_output().find("held by a process that seems to have died"),
              std::string::npos)
        << c.lock;
    listener->close_input();
    EXPECT_EQ(listener->wait(30s), 0) << c.lock << ": the listener stops all the same";
  }
}

TEST_F(sender_process, listener_makes_a_new_queue_when_its_lock_holder_died) {
  for (const auto& c : holder_cases) {
    auto listener = start_listener({"--count", "1"});
    ASSERT_EQ(run_to_end(c.hold), 0) << c.lock;
    const auto banner = listener->read_line(30s);
    ASSERT_TRUE(banner) << c.lock << ": no new queue";
    EXPECT_EQ(banner->rfind("listening on \"zenq_control\"", 0), 0u) << *banner;
    EXPECT_EQ(send({"0.75"}), 0) << c.lock;
    EXPECT_EQ(listener->read_line(),
              "length 8 priority 0 code 0 value 0.75 bytes 00 00 00 00 00 00 40 3f")
        << c.lock;
    EXPECT_EQ(listener->wait(), 0) << c.lock;
    EXPECT_NE(listener->error_output().find("seems to have died"), std::string::npos) << c.lock;
  }
}

TEST_F(sender_process, stopped_listener_ends_even_with_a_dead_lock_holder) {
  for (const auto& c : holder_cases) {
    for (int signal : {SIGTERM, SIGINT}) {
      auto listener = start_listener();
      ASSERT_EQ(run_to_end(c.hold), 0) << c.lock;
      listener->send_signal(signal);
      EXPECT_EQ(listener->wait(30s), 0) << c.lock;
      EXPECT_FALSE(queue_exists()) << c.lock;
    }
  }
}

// The library opens the queue by its name after the sender has opened and checked it: a queue
// replaced between the two is found, and the sender starts over on the new one.
// A queue replaced after the sender opened its storage is started over on: the sender's look at
// the name finds the new one, here damaged, and refuses it instead of storing into the old one.
TEST_F(sender_process, queue_replaced_after_the_senders_open_is_started_over_on) {
  if (::access(strace_path.c_str(), X_OK) != 0) GTEST_SKIP() << "needs strace";
  auto listener = start_listener({"--step"});
  // The sender's first read of the storage, its look at the set-up word, waits a second.
  child_process sender(traced({"-o", "/dev/null", "-e", "trace=pread64", "-e",
                               "inject=pread64:delay_enter=1000000:when=1"},
                              {sender_path, "0.25"}));
  std::this_thread::sleep_for(300ms);
  const std::string damaged =
      damaged_storage(16, [](queue_header& h) { overwrite(h.m_max_num_msg, 0); });
  std::filesystem::remove(queue_storage);
  write_file(queue_storage, damaged);
  EXPECT_EQ(sender.wait(30s), 3);
  EXPECT_TRUE(read_file(queue_storage) == damaged);
  stop_stepping(*listener);
}

// The storage of a queue whose set-up never ends, as a receiver that died while making it
// leaves: empty, or marked as being set up.
std::string storage_being_set_up(bool sized) {
  return sized ? with_first_word(fresh_storage(), setup_under_way) : "";
}

std::size_t count_of(const std::string& text, const std::string& word) {
  std::size_t count = 0;
  for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++count;
  return count;
}

TEST_F(sender_process, setup_that_never_ends_is_waited_on_cheaply_until_the_queue_goes) {
  if (::access(strace_path.c_str(), X_OK) != 0) GTEST_SKIP() << "needs strace";
  for (bool sized : {false, true}) {
    const char* shown = sized ? "marked as being set up" : "empty";
    write_file(queue_storage, storage_being_set_up(sized));
    char trace_name[] = "/tmp/control-sender-setup-trace-XXXXXX";
    const int trace = ::mkstemp(trace_name);
    ASSERT_GE(trace, 0);
    ::close(trace);
    child_process sender(
        traced({"-o", trace_name, "-e", "trace=sched_yield,nanosleep,clock_nanosleep"},
               {sender_path, "0.5"}));
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(sender.running()) << shown;
    std::filesystem::remove(queue_storage);
    EXPECT_EQ(sender.wait(30s), 2) << shown << ": the queue's removal ends the wait";
    const std::string calls = read_file(trace_name);
    std::filesystem::remove(trace_name);
    // Pauses that grow to 50 ms: a few dozen in a second, where a spin makes thousands of calls.
    EXPECT_EQ(count_of(calls, "sched_yield"), 0u) << shown;
    EXPECT_LT(count_of(calls, "nanosleep("), 60u) << shown << "\n" << calls;
  }
}

}  // namespace

namespace {

// The first pages of a queue of `capacity` messages of 8 bytes, up to the page of its first slot,
// and the size of its whole storage.
std::pair<std::string, std::size_t> first_pages_of_queue(std::size_t capacity) {
  std::string bytes = fresh_storage(capacity);
  const std::size_t size = bytes.size();
  const std::size_t slots = capacity * static_cast<std::size_t>(slot_size);
  bytes.resize((size - slots) / 4096 * 4096 + 4096);
  return {bytes, size};
}

// A receiver built with Boost 1.74 sizes its storage without giving it room, so the pages of the
// slots get their space only when first written, and shared memory may run out in between.
TEST_F(sender_process, sparse_storage_on_a_full_shared_memory_is_status_three_not_a_crash) {
  const auto [first_pages, size] = first_pages_of_queue(1000);
  char page_name[] = "/tmp/control-sender-first-pages-XXXXXX";
  const int page = ::mkstemp(page_name);
  ASSERT_GE(page, 0);
  ::close(page);
  write_file(page_name, first_pages);
  // The storage is its first pages and a hole; then the rest of the shared memory is taken.
  const auto result = run_in_private_shared_memory(
      1 << 20,
      "cp \"$1\" /dev/shm/zenq_control && truncate -s \"$2\" /dev/shm/zenq_control || exit 98\n"
      "dd if=/dev/zero of=/dev/shm/fill bs=4096 2>/dev/null\n"
      "\"$0\" 0.1; echo \"full $?\"\n"
      "rm /dev/shm/fill\n"
      "\"$0\" 0.2; echo \"room $?\"\n",
      {sender_path, page_name, std::to_string(size)});
  std::filesystem::remove(page_name);
  if (result.refusal) GTEST_SKIP() << *result.refusal;
  EXPECT_EQ(result.output, "full 3\nroom 0\n") << result.errors;
  EXPECT_NE(result.errors.find("the shared memory is full"), std::string::npos) << result.errors;
}

}  // namespace

namespace {

// Receivers restarted again and again while senders come, some of them killed just after they
// start: every sender that is not killed ends, none is left waiting.
TEST_F(sender_process, senders_end_while_receivers_restart_and_senders_are_killed) {
  raise_open_file_limit();
  const child_streams none{child_stream::null_device, child_stream::null_device,
                           child_stream::null_device};
  std::unique_ptr<child_process> listener;
  std::vector<std::unique_ptr<child_process>> senders;
  std::vector<bool> killed;
  unsigned seed = 12345;
  const auto next_random = [&seed] { return (seed = seed * 1103515245 + 12345) >> 16; };
  for (int round = 0; round < 8; ++round) {
    if (listener) {
      listener->send_signal(SIGTERM);
      EXPECT_EQ(listener->wait(30s), 0) << "round " << round;
    }
    listener = start_listener({"--capacity", "1"});
    for (int i = 0; i < 40; ++i) {
      senders.push_back(std::make_unique<child_process>(
          std::vector<std::string>{sender_path, std::to_string(round * 100 + i)}, none));
      const bool kill = next_random() % 4 == 0;
      killed.push_back(kill);
      if (kill) {
        std::this_thread::sleep_for(std::chrono::microseconds(next_random() % 4000));
        senders.back()->send_signal(SIGKILL);
      }
    }
    std::this_thread::sleep_for(20ms);  // a burst of senders, many of them still waiting for room
  }
  listener->send_signal(SIGTERM);
  EXPECT_EQ(listener->wait(30s), 0);
  for (std::size_t i = 0; i < senders.size(); ++i) {
    const int status = senders[i]->wait(30s);
    EXPECT_NE(status, -1) << "sender " << i << " still runs";
    if (!killed[i]) {
      EXPECT_TRUE(status == 0 || status == 2 || status == 3) << "sender " << i << ": " << status;
    }
  }
}

}  // namespace
