#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

// Starts `arguments` (the program's path first) with its output and errors thrown away and this
// process's environment; -1 when it cannot be started.
inline pid_t spawn_quietly(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  const bool started = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  return started ? pid : -1;
}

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

// The status of a process that ended, as a shell tells it: the exit status, or 128 + the signal.
inline int status_of(int wait_status) {
  return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}
