// Runs one-shot senders one after another, or in groups started together, each a new process
// given one value (FIRST, FIRST + 1, ... in order), and says how they ended and how long they took.
// usage: run_senders [--from FIRST] COUNT AT_ONCE TIMEOUT_MS PROGRAM [ARGUMENTS...]
//   PROGRAM ARGUMENTS... VALUE is started COUNT times in all, AT_ONCE at a time; each group is
//   waited for before the next starts. FIRST is 1 unless given, so that two runners beside each
//   other send values of their own. A sender still running TIMEOUT_MS after its group started
//   is killed and counted as timed out; after three groups in a row with one timed out, or once
//   30 s have passed, the rest are not started (a receiver that never wakes would make each of
//   them wait as long).
// Prints one line: "stored N failed N timed_out N not_started N microseconds_per_value X", where
// stored counts exit status 0 and the time is over the senders started.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

int main(int argc, char** argv) {
  long first = 1;
  if (argc > 2 && std::string(argv[1]) == "--from") {
    first = std::atol(argv[2]);
    argc -= 2;
    argv += 2;
  }
  if (argc < 5) return 64;
  const long count = std::atol(argv[1]), at_once = std::atol(argv[2]);
  const long timeout_ms = std::atol(argv[3]);
  if (count <= 0 || at_once <= 0 || timeout_ms <= 0) return 64;
  std::vector<char*> command(argv + 4, argv + argc);
  command.push_back(nullptr);  // the value
  command.push_back(nullptr);

  sigset_t child_ended;
  sigemptyset(&child_ended);
  sigaddset(&child_ended, SIGCHLD);
  sigprocmask(SIG_BLOCK, &child_ended, nullptr);

  long stored = 0, failed = 0, timed_out = 0, started = 0, groups_timed_out_in_a_row = 0;
  const auto begin = std::chrono::steady_clock::now();
  const auto budget = std::chrono::seconds(30);
  while (started < count && groups_timed_out_in_a_row < 3 &&
         std::chrono::steady_clock::now() - begin < budget) {
    std::vector<pid_t> running;
    const auto group_start = std::chrono::steady_clock::now();
    for (long i = 0; i < at_once && started < count; ++i) {
      std::string value = std::to_string(first + started++);
      command[command.size() - 2] = value.data();
      pid_t pid;
      if (posix_spawn(&pid, command[0], nullptr, nullptr, command.data(), environ) != 0) {
        std::perror("run_senders: posix_spawn");
        return 3;
      }
      running.push_back(pid);
    }
    bool any_timed_out = false;
    while (!running.empty()) {
      for (auto it = running.begin(); it != running.end();) {
        int status;
        if (waitpid(*it, &status, WNOHANG) == *it) {
          if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
            ++stored;
          } else if (!(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)) {
            ++failed;
          }
          it = running.erase(it);
        } else {
          ++it;
        }
      }
      if (running.empty()) break;
      const auto left =
          std::chrono::milliseconds(timeout_ms) - (std::chrono::steady_clock::now() - group_start);
      if (left <= std::chrono::steady_clock::duration::zero()) {
        for (pid_t pid : running) {
          kill(pid, SIGKILL);
          waitpid(pid, nullptr, 0);
          ++timed_out;
        }
        any_timed_out = true;
        break;
      }
      const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      const timespec wait_for{static_cast<time_t>(nanoseconds / 1'000'000'000),
                              static_cast<long>(nanoseconds % 1'000'000'000)};
      sigtimedwait(&child_ended, nullptr, &wait_for);
    }
    groups_timed_out_in_a_row = any_timed_out ? groups_timed_out_in_a_row + 1 : 0;
  }
  const double elapsed_us =
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin).count();
  std::printf("stored %ld failed %ld timed_out %ld not_started %ld microseconds_per_value %.0f\n",
              stored, failed, timed_out, count - started,
              elapsed_us / static_cast<double>(started));
  return 0;
}
