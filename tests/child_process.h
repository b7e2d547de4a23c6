#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

// A program run as a real process for the tests, with its standard streams on pipes.
class child_process {
 public:
  // Starts `arguments[0]` (a path) with the given arguments.
  explicit child_process(const std::vector<std::string>& arguments);
  ~child_process();
  child_process(const child_process&) = delete;
  child_process& operator=(const child_process&) = delete;

  // The next line of standard output without its newline, or nothing at its end or time-out.
  std::optional<std::string> read_line(
      std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void write_line(const std::string& line = "");
  void close_input();

  // The exit status, or -1 when it did not end in time; -signal when a signal ended it.
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  bool running();
  void send_signal(int signal);

  // What the process wrote, read until end of stream; a process still running is killed first.
  std::string remaining_output();
  std::string error_output();

 private:
  void end_before_reading();

  pid_t pid_ = -1;
  int status_ = -1;
  bool ended_ = false;
  int input_ = -1;
  int output_ = -1;
  int errors_ = -1;
  std::string pending_;
};

// Runs a program to its end and returns its exit status; its output is discarded.
int run_to_end(const std::vector<std::string>& arguments);
