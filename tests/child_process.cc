/*
 * Starts a program with fork and execv, joins its standard streams to pipes or /dev/null, and
 * follows it until it is reaped. The constructor hands the test's pipe ends to the object, which
 * keeps them until they are closed early or by the destructor. Standard output passes through
 * pending_, from which read_line cuts lines and remaining_output takes what is left. Only wait
 * reaps the child and sets ended_, which guards every signal sent. Functions such as run_to_end
 * build on the class to run a whole command.
 */
#include "child_process.h"

#include <cerrno>
#include <csignal>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Call this straight after the failed call, since any call in between may change errno.
[[noreturn]] void throw_system_error(const char* call) {
  throw std::system_error(errno, std::generic_category(), call);
}

// One standard stream of a child: the descriptor the child gets (none: /dev/null) and the one
// the test keeps.
struct stream_ends {
  int child = -1;
  int test = -1;
};

stream_ends make_stream(child_stream use, bool child_reads) {
  stream_ends ends;
  if (use == child_stream::null_device) return ends;
  int pipe_ends[2];
  // Close-on-exec keeps these ends out of the programs that other children run; a stray copy of a
  // write end would keep the reader from seeing end of stream.
  if (::pipe2(pipe_ends, O_CLOEXEC) != 0) throw_system_error("pipe2");
  ends.child = pipe_ends[child_reads ? 0 : 1];
  ends.test = pipe_ends[child_reads ? 1 : 0];
  if (use == child_stream::closed_pipe) {
    ::close(ends.test);
    ends.test = -1;
  }
  return ends;
}

void close_ends(stream_ends& ends) {
  for (int* descriptor : {&ends.child, &ends.test}) {
    if (*descriptor >= 0) ::close(*descriptor);
    *descriptor = -1;
  }
}

std::string read_to_end(int descriptor) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(descriptor, buffer, sizeof buffer);
    if (got > 0) {
      text.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      return text;
    }
  }
}

// Runs `command` to its end: nothing when it ends with `expected_status`, otherwise `what` with
// its status and the first line of its standard error.
std::optional<std::string> refusal_of(const std::vector<std::string>& command, int expected_status,
                                      const std::string& what) {
  child_process process(command,
                        {child_stream::null_device, child_stream::null_device, child_stream::pipe});
  const int status = process.wait();
  if (status == expected_status) return std::nullopt;
  const std::string errors = process.error_output();
  // Without a newline, find gives npos and substr keeps the whole text.
  return what + " (status " + std::to_string(status) + "): " + errors.substr(0, errors.find('\n'));
}

}  // namespace

child_process::child_process(const std::vector<std::string>& arguments, child_streams streams) {
  std::vector<char*> argv;
  // The pointers borrow from `arguments`, which outlives the fork and the execv below.
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  const child_stream uses[] = {streams.input, streams.output, streams.errors};
  stream_ends ends[3];
  try {
    for (int stream = 0; stream < 3; ++stream) {
      ends[stream] = make_stream(uses[stream], stream == STDIN_FILENO);
    }
    pid_ = ::fork();
    if (pid_ < 0) throw_system_error("fork");
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so pipes already made
    // are closed here.
    for (auto& stream : ends) close_ends(stream);
    throw;
  }
  // Only the child enters this block, and it never leaves it: when execv fails it ends with status
  // 127, so a program that cannot start shows in wait, not as an exception.
  if (pid_ == 0) {
    // The child starts as from a shell: a broken pipe ends it unless it says otherwise.
    std::signal(SIGPIPE, SIG_DFL);
    for (int stream = 0; stream < 3; ++stream) {
      const int from =
          ends[stream].child >= 0 ? ends[stream].child : ::open("/dev/null", O_RDWR | O_CLOEXEC);
      ::dup2(from, stream);
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  for (auto& stream : ends) {
    // The parent must drop its copies of the child's ends: while it held a write end, reading that
    // pipe would never reach end of stream.
    if (stream.child >= 0) ::close(stream.child);
  }
  input_ = ends[STDIN_FILENO].test;
  output_ = ends[STDOUT_FILENO].test;
  errors_ = ends[STDERR_FILENO].test;
}

child_process::~child_process() {
  if (!ended_) {
    // Killing first keeps the wait short, and the wait reaps the child so that no zombie is left.
    send_signal(SIGKILL);
    try {
      wait();
    } catch (const std::system_error&) {
      // Nothing is left to reap.
    }
  }
  for (int descriptor : {input_, output_, errors_}) {
    if (descriptor >= 0) ::close(descriptor);
  }
}

std::optional<std::string> child_process::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Lines already buffered are served before the deadline is checked, as one read may bring
    // several.
    const auto newline = pending_.find('\n');
    if (newline != std::string::npos) {
      std::string line = pending_.substr(0, newline);
      pending_.erase(0, newline + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd waiting{output_, POLLIN, 0};
    // A time-out or an interrupted poll goes round again, where the time left is worked out anew.
    if (::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    const ssize_t got = ::read(output_, buffer, sizeof buffer);
    // An unfinished last line is not returned here; it stays in pending_ for remaining_output.
    if (got == 0) return std::nullopt;
    if (got > 0) pending_.append(buffer, static_cast<std::size_t>(got));
  }
}

void child_process::write_line(const std::string& line) {
  const std::string text = line + "\n";
  const ssize_t written = ::write(input_, text.data(), text.size());
  if (written < 0) throw_system_error("write");
  if (written != static_cast<ssize_t>(text.size()))
    throw std::runtime_error("short write to child");
}

void child_process::close_input() {
  if (input_ >= 0) ::close(input_);
  input_ = -1;
}

void child_process::close_output() {
  if (output_ >= 0) ::close(output_);
  output_ = -1;
}

int child_process::wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!ended_) {
    int raw = 0;
    // WNOHANG makes this a poll repeated every 2 ms. The deadline is checked after it, so a
    // time-out of zero still looks once.
    const pid_t got = ::waitpid(pid_, &raw, WNOHANG);
    if (got < 0 && errno != EINTR) throw_system_error("waitpid");
    if (got == pid_) {
      ended_ = true;
      // An exit with 3 gives 3, and an end by SIGKILL gives -9.
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -WTERMSIG(raw);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return status_;
}

// An end by signal 1 also makes wait return -1, so ended_ is needed to tell it from a time-out.
bool child_process::running() { return wait(std::chrono::milliseconds(0)) == -1 && !ended_; }

void child_process::send_signal(int signal) {
  // Once the child is reaped its process number may be given to another process, which must not
  // get the signal.
  if (!ended_) ::kill(pid_, signal);
}

void child_process::end_before_reading() {
  if (!ended_) send_signal(SIGKILL);  // never wait on a stream whose writer lives on
  wait();
}

std::string child_process::remaining_output() {
  end_before_reading();
  // Output that read_line took from the pipe but did not return comes first, which keeps the text
  // in order.
  return pending_ + read_to_end(output_);
}

std::string child_process::error_output() {
  end_before_reading();
  return read_to_end(errors_);
}

run_result run_for_output(const std::vector<std::string>& command) {
  child_process process(command);
  process.close_input();
  // The status is taken before the output is read, because remaining_output kills a child that is
  // still running.
  const int status = process.wait();
  return {status, process.remaining_output(), process.error_output()};
}

int run_to_end(const std::vector<std::string>& arguments, std::chrono::milliseconds timeout) {
  child_process process(
      arguments, {child_stream::null_device, child_stream::null_device, child_stream::null_device});
  return process.wait(timeout);
}

void raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) throw_system_error("getrlimit");
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) throw_system_error("setrlimit");
}

std::vector<std::string> with_address_space_limit(std::uintmax_t limit_bytes,
                                                  std::vector<std::string> command) {
  // prlimit sets the limit on itself and then becomes the command, so the status and streams seen
  // are the command's own.
  command.insert(command.begin(), {"/usr/bin/prlimit", "--as=" + std::to_string(limit_bytes)});
  return command;
}

std::optional<std::string> address_space_limit_refusal(std::uintmax_t limit_bytes,
                                                       const std::vector<std::string>& command,
                                                       int expected_status) {
  return refusal_of(with_address_space_limit(limit_bytes, command), expected_status,
                    command.front() + " cannot run under an address-space limit of " +
                        std::to_string(limit_bytes) + " bytes");
}

std::vector<std::string> as_another_user(std::vector<std::string> command) {
  command.insert(command.begin(),
                 {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  return command;
}

std::optional<std::string> another_user_refusal() {
  if (::geteuid() != 0) return "needs root, to run a program as another user";
  return refusal_of(as_another_user({"/bin/true"}), 0, "no program can run as the user nobody");
}
