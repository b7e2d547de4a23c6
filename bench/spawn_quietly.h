#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

extern char** environ;

// Starts `arguments` (the program's path first) with its output and errors thrown away, this
// process's environment and no signal blocked; -1 when it cannot be started.
inline pid_t spawn_quietly(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  pid_t pid;
  const bool started = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ) == 0;
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return started ? pid : -1;
}

// Blocks SIGCHLD, so that wait_until can sleep until a child ends. Call it before starting the
// children.
inline void block_child_signals() {
  sigset_t child;
  sigemptyset(&child);
  sigaddset(&child, SIGCHLD);
  sigprocmask(SIG_BLOCK, &child, nullptr);
}

// Waits for the child `pid` (-1: any child) to end, at most until `deadline`, so that a program
// that never ends cannot stop the benchmark. Returns the pid that ended, or 0 when the deadline
// passed first.
inline pid_t wait_until(pid_t pid, std::chrono::steady_clock::time_point deadline, int* status,
                        rusage* usage = nullptr) {
  sigset_t child;
  sigemptyset(&child);
  sigaddset(&child, SIGCHLD);
  for (;;) {
    const pid_t ended = wait4(pid, status, WNOHANG, usage);
    if (ended != 0) return ended;
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= left.zero()) return 0;
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    const timespec timeout{static_cast<time_t>(nanoseconds / 1000000000),
                           static_cast<long>(nanoseconds % 1000000000)};
    sigtimedwait(&child, nullptr, &timeout);
  }
}

// How long a benchmark waits for a program that should end by itself.
inline constexpr std::chrono::seconds longest_run(30);

// The words of `command`, split at spaces (no quoting).
inline std::vector<std::string> words_of(const std::string& command) {
  std::vector<std::string> words;
  std::string::size_type start = 0;
  while ((start = command.find_first_not_of(' ', start)) != std::string::npos) {
    const auto end = command.find(' ', start);
    words.push_back(command.substr(start, end - start));
    start = end;
  }
  return words;
}

// The commands given as NAME=COMMAND arguments, from argv[first] on, each named and split into
// words; `command_type` has a `name` and `arguments`.
template <typename command_type>
std::vector<command_type> named_commands(int argc, char** argv, int first) {
  std::vector<command_type> commands;
  for (int i = first; i < argc; ++i) {
    const std::string named_command = argv[i];
    const auto equals = named_command.find('=');
    command_type c;
    c.name = named_command.substr(0, equals);
    c.arguments = words_of(named_command.substr(equals + 1));
    commands.push_back(c);
  }
  return commands;
}

// The status of a process that ended, as a shell tells it: the exit status, or 128 + the signal.
inline int status_of(int wait_status) {
  return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}
