#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

// How a child's standard stream is connected.
enum class child_stream {
  pipe,         // a pipe that the test holds
  null_device,  // /dev/null, which costs the test no descriptor
  closed_pipe,  // a pipe whose other end is closed before the child starts
};

// A pipe costs the test a descriptor for as long as the child lives, so a crowd of children asks
// only for the streams it reads or writes.
struct child_streams {
  child_stream input = child_stream::pipe;
  child_stream output = child_stream::pipe;
  child_stream errors = child_stream::pipe;
};

// A program run as a real process for the tests, with its standard streams on pipes by default.
// A failed system call throws std::system_error with its errno.
class child_process {
 public:
  // Starts `arguments[0]` (a path) with the given arguments.
  explicit child_process(const std::vector<std::string>& arguments, child_streams streams = {});
  ~child_process();
  child_process(const child_process&) = delete;
  child_process& operator=(const child_process&) = delete;

  // The next line of standard output without its newline, or nothing at its end or time-out.
  std::optional<std::string> read_line(
      std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void write_line(const std::string& line = "");
  void close_input();
  // Closes the test's end of standard output, as a reader that goes away does.
  void close_output();

  // The exit status, or -1 when it did not end in time; -signal when a signal ended it.
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  bool running();
  void send_signal(int signal);
  pid_t pid() const { return pid_; }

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

// Runs a program to its end and returns its exit status, or -1 when it did not end in time (the
// default leaves room for setting up a Wine prefix, which can take half a minute); its streams are
// /dev/null.
// What a program run to its end, its input closed, gave.
struct run_result {
  int status;
  std::string output;
  std::string errors;
};

// Runs a program to its end with its input closed, and gives its status and what it wrote.
run_result run_for_output(const std::vector<std::string>& command);

int run_to_end(const std::vector<std::string>& arguments,
               std::chrono::milliseconds timeout = std::chrono::minutes(2));

// Raises this process's soft limit of open files to its hard limit, for tests that hold the
// streams of many children at once. Throws std::system_error.
void raise_open_file_limit();

// `command` run by prlimit under an address-space limit of `limit_bytes`.
std::vector<std::string> with_address_space_limit(std::uintmax_t limit_bytes,
                                                  std::vector<std::string> command);

// Runs `command` under that limit to its end. Nothing when it ends with `expected_status`;
// otherwise why not, in the system's words (the limit refused, or a program that cannot start
// under it), for a test that needs the limit to skip with. Throws std::system_error.
std::optional<std::string> address_space_limit_refusal(std::uintmax_t limit_bytes,
                                                       const std::vector<std::string>& command,
                                                       int expected_status);

// `command` run by setpriv as the user and the group nobody (65534), with no further groups.
std::vector<std::string> as_another_user(std::vector<std::string> command);

// Nothing when programs can run as that user; otherwise why not (not root, or setpriv refused,
// in the system's words), for a test that needs it to skip with. Throws std::system_error.
std::optional<std::string> another_user_refusal();
