// Runs commands in rounds, each once per round in the same order, and prints for each its median
// wall time, the median of its per-round ratio to the first command, its page faults, and its
// peak resident memory: as a Markdown table, or with --figures as one line of tab-separated
// fields per command (name, status, wall time in us, ratio, page faults, peak KiB) for a script.
// usage: measure_runs [--figures] ROUNDS NAME=COMMAND...   (COMMAND split at spaces, no quoting)
#include <fcntl.h>
#include <spawn.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct command {
  std::string name;
  std::vector<std::string> arguments;
  std::vector<double> seconds;
  std::vector<double> page_faults;
  long peak_kib = 0;
  int last_status = 0;
};

std::vector<char*> argv_of(command& c) {
  std::vector<char*> argv;
  for (auto& argument : c.arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  return argv;
}

double run_once(command& c) {
  std::vector<char*> argv = argv_of(c);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
    std::fprintf(stderr, "cannot start %s\n", argv[0]);
    std::exit(1);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  const auto end = std::chrono::steady_clock::now();
  posix_spawn_file_actions_destroy(&actions);
  c.last_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  c.page_faults.push_back(static_cast<double>(usage.ru_minflt + usage.ru_majflt));
  return std::chrono::duration<double>(end - start).count();
}

// The peak resident memory of the program itself, read as it exits. The rusage figure cannot
// serve: it also counts the memory of the process that started it.
long peak_resident_kib(command& c) {
  std::vector<char*> argv = argv_of(c);
  const pid_t pid = fork();
  if (pid == 0) {
    ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    freopen("/dev/null", "w", stdout);
    freopen("/dev/null", "w", stderr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  long peak = -1;
  int status = 0;
  waitpid(pid, &status, 0);  // stopped after exec
  ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACEEXIT);
  ptrace(PTRACE_CONT, pid, nullptr, nullptr);
  while (waitpid(pid, &status, 0) == pid && WIFSTOPPED(status)) {
    int signal = WSTOPSIG(status);
    if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
      std::ifstream process_status("/proc/" + std::to_string(pid) + "/status");
      for (std::string line; std::getline(process_status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) peak = std::atol(line.c_str() + 6);
      }
      signal = 0;
    }
    ptrace(PTRACE_CONT, pid, nullptr, signal);
  }
  return peak;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const bool figures = argc > 1 && std::strcmp(argv[1], "--figures") == 0;
  if (figures) {
    --argc;
    ++argv;
  }
  if (argc < 3) {
    std::fputs("usage: measure_runs [--figures] ROUNDS NAME=COMMAND...\n", stderr);
    return 64;
  }
  const int rounds = std::atoi(argv[1]);
  std::vector<command> commands;
  for (int i = 2; i < argc; ++i) {
    const std::string named_command = argv[i];
    const auto equals = named_command.find('=');
    command c;
    c.name = named_command.substr(0, equals);
    std::istringstream words(named_command.substr(equals + 1));
    for (std::string word; words >> word;) c.arguments.push_back(word);
    commands.push_back(c);
  }
  for (auto& c : commands) run_once(c);  // warm the page cache
  for (int r = 0; r < rounds; ++r) {
    for (auto& c : commands) c.seconds.push_back(run_once(c));
  }

  for (auto& c : commands) c.peak_kib = peak_resident_kib(c);

  if (!figures) {
    std::printf(
        "| program | status | median wall time (us) | wall time / %s | page faults | peak "
        "resident memory (KiB) |\n",
        commands[0].name.c_str());
    std::printf("|---|---|---|---|---|---|\n");
  }
  const char* const line_format =
      figures ? "%s\t%d\t%.0f\t%.2fx\t%.0f\t%ld\n" : "| %s | %d | %.0f | %.2fx | %.0f | %ld |\n";
  for (auto& c : commands) {
    std::vector<double> ratios;
    for (int r = 0; r < rounds; ++r) ratios.push_back(c.seconds[r] / commands[0].seconds[r]);
    std::printf(line_format, c.name.c_str(), c.last_status, median(c.seconds) * 1e6, median(ratios),
                median(c.page_faults), c.peak_kib);
  }
  return 0;
}
