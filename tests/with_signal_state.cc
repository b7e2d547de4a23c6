// Runs a command with the signal state that a careless parent leaves to it across exec:
//   with_signal_state block-alarm|ignore-alarm|pending-alarm|interval-timer COMMAND [ARGUMENT...]
// block-alarm blocks SIGALRM; ignore-alarm ignores it; pending-alarm blocks it with one pending;
// interval-timer leaves a real-time interval timer of 1 ms running (its SIGALRM kills by default).
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: with_signal_state STATE COMMAND [ARGUMENT...]\n", stderr);
    return 64;
  }
  const char* state = argv[1];
  sigset_t alarm;
  sigemptyset(&alarm);
  sigaddset(&alarm, SIGALRM);
  if (std::strcmp(state, "block-alarm") == 0) {
    sigprocmask(SIG_BLOCK, &alarm, nullptr);
  } else if (std::strcmp(state, "ignore-alarm") == 0) {
    signal(SIGALRM, SIG_IGN);
  } else if (std::strcmp(state, "pending-alarm") == 0) {
    sigprocmask(SIG_BLOCK, &alarm, nullptr);
    raise(SIGALRM);
  } else if (std::strcmp(state, "interval-timer") == 0) {
    const itimerval every_millisecond = {{0, 1000}, {0, 1000}};
    setitimer(ITIMER_REAL, &every_millisecond, nullptr);
  } else {
    std::fprintf(stderr, "with_signal_state: unknown state \"%s\"\n", state);
    return 64;
  }
  execv(argv[2], argv + 2);
  std::perror("with_signal_state: exec");
  return 127;
}
