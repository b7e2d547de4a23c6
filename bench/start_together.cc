// Starts batches of senders at once and prints, per command, one line of tab-separated fields:
// its name, the senders per batch, the median over its batches of the senders stored per second
// (a batch's senders over the time from its first start to its last exit), the 50th and 99th
// percentile of a send's time from the process's start to its exit in us, the percentage of
// sends that took 1 ms or more, the percentage that took 1 ms or more beyond the first command's
// median (the reference: a no-op started the same way), and the number of sends that did not end
// with status 0. The commands take turns batch by batch; after each batch it pauses, so the
// receiver can drain.
// usage: start_together BATCHES SENDERS PAUSE_MS NAME=COMMAND...   (COMMAND split at spaces)
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "spawn_quietly.h"

namespace {

struct send_times {
  double start;
  double end;
  int status;
};

struct command {
  std::string name;
  std::vector<std::string> arguments;
  std::vector<double> latencies;
  std::vector<double> rates;
  int failures = 0;
};

double now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// One batch: every sender's starter is forked first and waits at a gate; the gate opens for all
// at once, and each starter then times its own sender from start to exit.
void run_batch(command& c, int senders, send_times* times) {
  int gate[2];
  if (pipe(gate) != 0) std::exit(1);
  std::vector<pid_t> starters;
  for (int i = 0; i < senders; ++i) {
    const pid_t pid = fork();
    if (pid == 0) {
      close(gate[1]);
      char byte;
      (void)!read(gate[0], &byte, 1);
      times[i].start = now();
      const pid_t sender = spawn_quietly(c.arguments);
      int status = 0;
      if (sender < 0) _exit(1);
      if (wait_until(sender, std::chrono::steady_clock::now() + longest_run, &status) == 0) {
        kill(sender, SIGKILL);
        waitpid(sender, &status, 0);
      }
      times[i].end = now();
      times[i].status = status_of(status);
      _exit(0);
    }
    starters.push_back(pid);
  }
  close(gate[0]);
  close(gate[1]);
  for (const pid_t pid : starters) waitpid(pid, nullptr, 0);
  double first_start = times[0].start, last_end = times[0].end;
  for (int i = 0; i < senders; ++i) {
    c.latencies.push_back(times[i].end - times[i].start);
    if (times[i].status != 0) ++c.failures;
    first_start = std::min(first_start, times[i].start);
    last_end = std::max(last_end, times[i].end);
  }
  c.rates.push_back(senders / (last_end - first_start));
}

double percentile(std::vector<double> values, double share) {
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<std::size_t>(share * static_cast<double>(values.size() - 1) + 0.5);
  return values[rank];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fputs("usage: start_together BATCHES SENDERS PAUSE_MS NAME=COMMAND...\n", stderr);
    return 64;
  }
  const int batches = std::atoi(argv[1]), senders = std::atoi(argv[2]);
  const useconds_t pause = static_cast<useconds_t>(std::atoi(argv[3])) * 1000;
  std::vector<command> commands = named_commands<command>(argc, argv, 4);
  block_child_signals();
  auto* times =
      static_cast<send_times*>(mmap(nullptr, sizeof(send_times) * senders, PROT_READ | PROT_WRITE,
                                    MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  if (times == MAP_FAILED) return 1;
  for (int b = 0; b < batches; ++b) {
    for (auto& c : commands) {
      std::fill(times, times + senders, send_times{0, 0, -1});
      run_batch(c, senders, times);
      usleep(pause);
    }
  }
  const double reference = percentile(commands[0].latencies, 0.5);
  for (const auto& c : commands) {
    const auto share = [&c](auto count) {
      return 100.0 * static_cast<double>(count) / static_cast<double>(c.latencies.size());
    };
    const auto share_from = [&](double least) {
      return share(std::count_if(c.latencies.begin(), c.latencies.end(),
                                 [least](double seconds) { return seconds >= least; }));
    };
    std::printf("%s\t%d\t%.0f\t%.0f\t%.0f\t%.1f\t%.1f\t%d\n", c.name.c_str(), senders,
                percentile(c.rates, 0.5), percentile(c.latencies, 0.5) * 1e6,
                percentile(c.latencies, 0.99) * 1e6, share_from(1e-3), share_from(reference + 1e-3),
                c.failures);
  }
  return 0;
}
