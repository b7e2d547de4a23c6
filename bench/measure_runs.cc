// Runs commands in rounds, each once per round in the same order, and prints one line of
// tab-separated fields per command: its name, its last status, its median wall time in us, the
// medians of its per-round ratios to the first, the second and the third command, its median page
// faults and its peak resident memory in KiB.
// usage: measure_runs ROUNDS NAME=COMMAND...  (at least three; COMMAND split at spaces, unquoted)
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "spawn_quietly.h"

namespace {

struct command {
  std::string name;
  std::vector<std::string> arguments;
  std::vector<double> seconds;
  std::vector<double> page_faults;
  long peak_kib = 0;
  int last_status = 0;
  bool hung = false;
};

double run_once(command& c) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = spawn_quietly(c.arguments);
  if (pid < 0) {
    std::fprintf(stderr, "measure_runs: cannot start %s\n", c.arguments[0].c_str());
    std::exit(1);
  }
  int status = 0;
  rusage usage{};
  if (wait_until(pid, start + longest_run, &status, &usage) == 0) {
    std::fprintf(stderr, "measure_runs: %s did not end within %lld s; it is left out\n",
                 c.name.c_str(), static_cast<long long>(longest_run.count()));
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    c.hung = true;
  }
  const auto end = std::chrono::steady_clock::now();
  c.last_status = status_of(status);
  c.page_faults.push_back(static_cast<double>(usage.ru_minflt + usage.ru_majflt));
  return std::chrono::duration<double>(end - start).count();
}

// The peak resident memory of the program itself, read as it exits. The rusage figure cannot
// serve: it also counts the memory of the process that started it.
long peak_resident_kib(const command& c) {
  std::vector<char*> argv;
  for (const auto& argument : c.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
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

double median_ratio(const command& c, const command& reference) {
  std::vector<double> ratios;
  for (std::size_t r = 0; r < c.seconds.size(); ++r) {
    ratios.push_back(c.seconds[r] / reference.seconds[r]);
  }
  return median(ratios);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fputs("usage: measure_runs ROUNDS NAME=COMMAND...\n", stderr);
    return 64;
  }
  const int rounds = std::atoi(argv[1]);
  std::vector<command> commands = named_commands<command>(argc, argv, 2);
  block_child_signals();
  for (auto& c : commands) run_once(c);  // warm the page cache
  for (auto& c : commands) c.page_faults.clear();
  for (int r = 0; r < rounds; ++r) {
    for (auto& c : commands) {
      if (!c.hung) c.seconds.push_back(run_once(c));
    }
  }
  for (auto& c : commands) {
    if (!c.hung) c.peak_kib = peak_resident_kib(c);
  }

  for (const auto& c : commands) {
    if (c.hung) {
      std::printf("%s\t%d\tnan\tnan\tnan\tnan\tnan\tnan\n", c.name.c_str(), c.last_status);
      continue;
    }
    std::printf("%s\t%d\t%.0f\t%.2f\t%.2f\t%.2f\t%.0f\t%ld\n", c.name.c_str(), c.last_status,
                median(c.seconds) * 1e6, median_ratio(c, commands[0]), median_ratio(c, commands[1]),
                median_ratio(c, commands[2]), median(c.page_faults), c.peak_kib);
  }
  return 0;
}
