// Starts SENDERS copies of a command that waits on a full queue, lets them settle, then measures
// the CPU time (user and system, from /proc/PID/schedstat) that they spend over SECONDS, and ends
// them. Prints one line of tab-separated fields: the senders, those still waiting at the end, the
// CPU time per waiter and second of waiting in us, and all the waiters' CPU as a percentage of
// one core.
// usage: idle_waiters SENDERS SETTLE_MS SECONDS COMMAND...
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "spawn_quietly.h"

namespace {

// The CPU time the processes have run for, in ns.
double cpu_nanoseconds(const std::vector<pid_t>& pids) {
  double total = 0;
  for (const pid_t pid : pids) {
    std::ifstream schedstat("/proc/" + std::to_string(pid) + "/schedstat");
    double on_cpu = 0;
    if (schedstat >> on_cpu) total += on_cpu;
  }
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fputs("usage: idle_waiters SENDERS SETTLE_MS SECONDS COMMAND...\n", stderr);
    return 64;
  }
  const int senders = std::atoi(argv[1]);
  const double seconds = std::atof(argv[3]);
  const std::vector<std::string> command(argv + 4, argv + argc);
  std::vector<pid_t> pids;
  for (int i = 0; i < senders; ++i) {
    const pid_t pid = spawn_quietly(command);
    if (pid < 0) return 1;
    pids.push_back(pid);
  }
  usleep(static_cast<useconds_t>(std::atoi(argv[2])) * 1000);
  const double before = cpu_nanoseconds(pids);
  usleep(static_cast<useconds_t>(seconds * 1e6));
  const double after = cpu_nanoseconds(pids);
  int waiting = 0;
  for (const pid_t pid : pids) {
    if (waitpid(pid, nullptr, WNOHANG) == 0) ++waiting;
  }
  for (const pid_t pid : pids) kill(pid, SIGKILL);
  for (const pid_t pid : pids) waitpid(pid, nullptr, 0);
  const double spent = after - before;
  std::printf("%d\t%d\t%.1f\t%.2f\n", senders, waiting, spent / 1e3 / (senders * seconds),
              100.0 * spent / (seconds * 1e9));
  return 0;
}
