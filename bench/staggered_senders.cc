// Starts SENDERS copies of a command, GAP_MS apart, each with its start number (1, 2, ...) as its
// last argument, onto a full queue whose receiver takes one message per line written to
// STEPS_FIFO. SETTLE_MS and a random part of 50 ms after the last start, so that the room comes at
// no fixed moment of a waiter's pauses, it writes LINES lines there at once, which makes room, and
// waits for every sender. Prints one line of tab-separated fields: the time from the
// room to the last sender's exit in ms, and the number of senders that did not end with status 0.
// usage: staggered_senders SENDERS GAP_MS SETTLE_MS STEPS_FIFO LINES COMMAND...
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "spawn_quietly.h"

int main(int argc, char** argv) {
  if (argc < 7) {
    std::fputs("usage: staggered_senders SENDERS GAP_MS SETTLE_MS STEPS_FIFO LINES COMMAND...\n",
               stderr);
    return 64;
  }
  const int senders = std::atoi(argv[1]);
  const useconds_t gap = static_cast<useconds_t>(std::atoi(argv[2])) * 1000;
  std::mt19937 random(std::random_device{}());
  const useconds_t settle = static_cast<useconds_t>(std::atoi(argv[3])) * 1000 +
                            std::uniform_int_distribution<useconds_t>(0, 49'999)(random);
  const std::string lines(static_cast<std::size_t>(std::atoi(argv[5])), '\n');
  std::vector<std::string> command(argv + 6, argv + argc);
  command.emplace_back();
  block_child_signals();
  std::vector<pid_t> pids;
  for (int i = 1; i <= senders; ++i) {
    command.back() = std::to_string(i);
    pids.push_back(spawn_quietly(command));
    if (pids.back() < 0) return 1;
    if (i < senders) usleep(gap);
  }
  usleep(settle);
  const int steps = open(argv[4], O_WRONLY);
  if (steps < 0 || write(steps, lines.data(), lines.size()) != static_cast<ssize_t>(lines.size())) {
    return 1;
  }
  const auto room = std::chrono::steady_clock::now();
  auto last_exit = room;
  int failures = 0, status = 0;
  for (int i = 0; i < senders; ++i) {
    if (wait_until(-1, room + longest_run, &status) == 0) {
      for (const pid_t pid : pids) kill(pid, SIGKILL);
      while (wait(nullptr) > 0) ++failures;
      break;
    }
    last_exit = std::chrono::steady_clock::now();
    if (status_of(status) != 0) ++failures;
  }
  close(steps);
  std::printf("%.1f\t%d\n", std::chrono::duration<double, std::milli>(last_exit - room).count(),
              failures);
  return 0;
}
