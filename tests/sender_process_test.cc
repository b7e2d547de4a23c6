// The real sender against the real listener on the real queue "zenq_control".
#include <csignal>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "queue_fixture.h"

namespace {

using namespace std::chrono_literals;

// The expected lines show the eight bytes in memory order: four of the code, then the float with
// its lowest byte first. For 1.5, which is 0x3fc00000, the last four read 00 00 c0 3f.
TEST_F(sender_process, stores_the_exact_eight_bytes) {
  struct sent_case {
    std::string text;
    std::string line;
  };
  // The bytes tell apart what a comparison of values would not: 0 and -0 are equal as floats and
  // differ only in the sign bit, the 80 at the end. 1e39 is beyond the largest float, about
  // 3.4e38, and is sent as infinity; 1e-45 rounds to the smallest float above zero, whose only set
  // bit is the lowest.
  const sent_case cases[] = {
      {"1.5", "length 8 priority 0 code 0 value 1.5 bytes 00 00 00 00 00 00 c0 3f"},
      {"-2", "length 8 priority 0 code 0 value -2 bytes 00 00 00 00 00 00 00 c0"},
      {"-0", "length 8 priority 0 code 0 value -0 bytes 00 00 00 00 00 00 00 80"},
      {"0", "length 8 priority 0 code 0 value 0 bytes 00 00 00 00 00 00 00 00"},
      {"1e39", "length 8 priority 0 code 0 value inf bytes 00 00 00 00 00 00 80 7f"},
      {"1e-45", "length 8 priority 0 code 0 value 1.40129846e-45 bytes 00 00 00 00 01 00 00 00"},
  };
  for (const auto& c : cases) {
    // Each case needs its own listener, which ends after one message. The next one can only start
    // if the queue is gone by then, since a listener without --replace refuses an existing queue.
    auto listener = start_listener({"--count", "1"});
    child_process sender({sender_path, c.text});
    EXPECT_EQ(sender.wait(), 0) << c.text;
    EXPECT_EQ(sender.remaining_output() + sender.error_output(), "");
    EXPECT_EQ(listener->read_line(), c.line);
    EXPECT_EQ(listener->wait(), 0);
    EXPECT_FALSE(queue_exists()) << "the listener removes its queue";
  }
}

// No listener runs in the loop, so a sender that looked for the queue first would end with 2.
// Status 1 shows that the text is judged before that.
TEST_F(sender_process, unreadable_text_never_opens_the_queue) {
  // 1e309 is too large even for a double and is refused, unlike 1e39, which overflows only the
  // float.
  const std::vector<std::vector<std::string>> unreadable = {
      {}, {""}, {"abc"}, {" 0.5"}, {"0.5 "}, {"1", "2"}, {"inf"}, {"1e309"}, {"1,5"}};
  for (const auto& arguments : unreadable) {
    std::vector<std::string> command{sender_path};
    command.insert(command.end(), arguments.begin(), arguments.end());
    child_process sender(command);
    EXPECT_EQ(sender.wait(), 1);
    EXPECT_EQ(sender.remaining_output() + sender.error_output(), "") << "status 1 is silent";
    EXPECT_FALSE(queue_exists());
  }
  // A queue that would fail the send is not touched either.
  auto listener = start_listener({"--max-size", "4", "--step"});
  // A readable number would end with 3 here, as the queue takes only 4 bytes.
  EXPECT_EQ(send({"x"}), 1);
  EXPECT_EQ(stop_stepping(*listener), "stopped: 0 messages left in the queue\n");
}

TEST_F(sender_process, missing_queue_is_status_two_and_stays_missing) {
  child_process sender({sender_path, "0.5"});
  EXPECT_EQ(sender.wait(), 2);
  EXPECT_EQ(sender.error_output(),
            "control_sender: cannot send to queue \"zenq_control\": no such queue: no receiver is "
            "running (none has created it)\n");
  EXPECT_EQ(sender.remaining_output(), "");
  EXPECT_FALSE(queue_exists());
}

// The listener makes such queues as the library does, down to a maximum size of 0.
TEST_F(sender_process, too_small_a_queue_is_status_three_and_stores_nothing) {
  for (const char* max_size : {"4", "1", "0"}) {
    auto listener = start_listener({"--max-size", max_size, "--step"});
    child_process sender({sender_path, "0.5"});
    EXPECT_EQ(sender.wait(), 3) << max_size;
    EXPECT_EQ(sender.error_output(),
              std::string("control_sender: cannot send to queue \"zenq_control\": the queue takes "
                          "messages of at most ") +
                  max_size + " bytes; a control message needs 8\n")
        << max_size;
    EXPECT_EQ(stop_stepping(*listener), "stopped: 0 messages left in the queue\n") << max_size;
  }
}

// The length received is that of the message, 8, and not the 100 bytes a slot can hold.
TEST_F(sender_process, larger_queue_gets_a_message_of_eight_bytes) {
  auto listener = start_listener({"--max-size", "100", "--count", "1"});
  EXPECT_EQ(send({"0.25"}), 0);
  EXPECT_EQ(listener->read_line(),
            "length 8 priority 0 code 0 value 0.25 bytes 00 00 00 00 00 00 80 3e");
}

TEST_F(sender_process, full_queue_makes_the_sender_wait_for_room) {
  auto listener = start_listener({"--capacity", "1", "--step"});
  EXPECT_EQ(send({"1"}), 0);
  child_process waiting({sender_path, "2"});
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(waiting.running()) << "the queue is full, so the send waits";

  // One line makes the listener take the 1, which frees the only slot; the waiting sender can then
  // store its 2 and end.
  listener->write_line();
  EXPECT_EQ(listener->read_line(),
            "length 8 priority 0 code 0 value 1 bytes 00 00 00 00 00 00 80 3f");
  EXPECT_EQ(waiting.wait(), 0);
  listener->write_line();
  EXPECT_EQ(listener->read_line(),
            "length 8 priority 0 code 0 value 2 bytes 00 00 00 00 00 00 00 40");
  EXPECT_EQ(stop_stepping(*listener), "stopped: 0 messages left in the queue\n");
}

TEST_F(sender_process, senders_at_once_each_deliver_one_whole_message) {
  const int senders = 40;
  // Room for two messages among forty senders makes them compete for slots while the listener
  // keeps emptying the queue.
  auto listener = start_listener({"--capacity", "2", "--count", std::to_string(senders)});
  std::vector<std::unique_ptr<child_process>> running;
  for (int i = 1; i <= senders; ++i) {
    running.push_back(
        std::make_unique<child_process>(std::vector<std::string>{sender_path, std::to_string(i)}));
  }
  for (auto& sender : running) EXPECT_EQ(sender->wait(), 0);

  std::set<std::string> values;
  for (int i = 0; i < senders; ++i) {
    const auto line = listener->read_line();
    ASSERT_TRUE(line);
    // A message mixed from two sends or cut short could show here as another length or code.
    ASSERT_EQ(line->rfind("length 8 priority 0 code 0 value ", 0), 0u) << *line;
    values.insert(value_in(*line));
  }
  // The set drops repeats, so forty different values from forty lines mean that no message was
  // stored twice.
  EXPECT_EQ(values.size(), static_cast<std::size_t>(senders)) << "each value exactly once";
  EXPECT_EQ(values.count("1") + values.count(std::to_string(senders)), 2u);
  EXPECT_EQ(listener->wait(), 0);
}

TEST_F(sender_process, listener_removes_its_queue_when_stopped_by_a_signal) {
  for (int signal : {SIGTERM, SIGINT}) {
    auto listener = start_listener();
    EXPECT_TRUE(queue_exists());
    listener->send_signal(signal);
    // Status 0 means the listener ended by itself after the signal; a child killed by a signal
    // gives the negative signal number instead, such as -15 for SIGTERM.
    EXPECT_EQ(listener->wait(), 0);
    EXPECT_FALSE(queue_exists());
  }
}

TEST_F(sender_process, listener_takes_over_an_existing_queue_only_when_told) {
  auto first = start_listener({"--step"});
  child_process second({listener_path});
  EXPECT_EQ(second.wait(), 2);
  EXPECT_NE(second.error_output().find("--replace"), std::string::npos);
  EXPECT_TRUE(queue_exists()) << "the refused listener leaves the queue alone";
  // This send succeeds only if the first listener's queue still works after the refusal. The 3
  // stays in it, as the first listener is never told to step.
  EXPECT_EQ(send({"3"}), 0);

  auto replacing = start_listener({"--replace", "--count", "1"});
  EXPECT_EQ(send({"4"}), 0);
  // Reading 4 and not 3 shows that --replace starts with a new, empty queue and does not carry on
  // with the old one's messages.
  EXPECT_EQ(replacing->read_line(),
            "length 8 priority 0 code 0 value 4 bytes 00 00 00 00 00 00 80 40");
}

}  // namespace
