#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/interprocess/ipc/message_queue.hpp>

#include "channel/send.h"
#include "child_process.h"

inline const std::string sender_path = CONTROL_SENDER_PATH;
inline const std::string listener_path = CONTROL_LISTEN_PATH;
inline const std::filesystem::path queue_storage = "/dev/shm/zenq_control";

inline bool queue_exists() { return std::filesystem::exists(queue_storage); }

// The value in a listener's line "length 8 priority 0 code 0 value V bytes ...".
inline std::string value_in(const std::string& line) {
  const std::string before = "length 8 priority 0 code 0 value ";
  return line.substr(before.size(), line.find(" bytes") - before.size());
}

// Each test starts and ends with no queue "zenq_control".
class sender_process : public testing::Test {
 protected:
  void SetUp() override {
    boost::interprocess::message_queue::remove("zenq_control");
    ASSERT_FALSE(queue_exists());
  }
  void TearDown() override { boost::interprocess::message_queue::remove("zenq_control"); }

  // Starts a listener and waits until its queue exists.
  std::unique_ptr<child_process> start_listener(std::vector<std::string> options = {},
                                                const std::string& program = listener_path) {
    options.insert(options.begin(), program);
    auto listener = std::make_unique<child_process>(options);
    const auto banner = listener->read_line();
    EXPECT_TRUE(banner && banner->rfind("listening on \"zenq_control\"", 0) == 0);
    return listener;
  }

  static int send(const std::vector<std::string>& arguments) {
    std::vector<std::string> command{sender_path};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return run_to_end(command);
  }

  // Stops a listener that waits for steps and returns how many messages it left behind.
  static std::string stop_stepping(child_process& listener) {
    listener.close_input();
    EXPECT_EQ(listener.wait(), 0);
    return listener.remaining_output();
  }
};
