#include <signal.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "channel/message.h"
#include "sender/entry.h"
#include "sender/run_sender.h"

void report_queue_failure(const char* reason) {
  // A standard error whose reader is gone must not turn the status into a signal: blocked, the
  // signal only stays pending until the process ends, and the write fails instead.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  sigprocmask(SIG_BLOCK, &pipe_signal, nullptr);
  // One write of one line, from its parts: the C library's formatting would cost more than the
  // rest of a failing run.
  static constexpr char before[] = "control_sender: cannot send to queue \"";
  static constexpr char between[] = "\": ";
  const iovec line[] = {
      {const_cast<char*>(before), sizeof before - 1},
      {const_cast<char*>(control_queue_name), sizeof control_queue_name - 1},
      {const_cast<char*>(between), sizeof between - 1},
      {const_cast<char*>(reason), std::strlen(reason)},
      {const_cast<char*>("\n"), 1},
  };
  (void)!writev(STDERR_FILENO, line, sizeof line / sizeof line[0]);
}

namespace {

// A parent's signal state outlives exec: a blocked SIGALRM would take away the bounds of the
// sender's waits, a blocked SIGBUS its guard of the mapping, and an interval timer left running
// would end it with SIGALRM, perhaps while it holds the queue's lock. Ignoring SIGALRM first
// discards one left pending; the sender's waits set their own actions. The mask and the timer are
// set by their system calls, with the kernel's structures built in place: the C library's
// sigaction, sigprocmask, sigaddset and setitimer would each cost a first call through the dynamic
// loader on every run.
void take_own_signal_state(int, char**, char**) {
  // The kernel's own shape of a signal action; the mask is 64 bits on every word size. Ignoring
  // needs no restorer, which only a handler returns through.
  struct {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    std::uint64_t mask;
  } ignore = {SIG_IGN, 0, nullptr, 0};
  syscall(SYS_rt_sigaction, SIGALRM, &ignore, nullptr, sizeof ignore.mask);
  const itimerval disarmed = {};
  syscall(SYS_setitimer, ITIMER_REAL, &disarmed, nullptr);
  const std::uint64_t needed =
      (std::uint64_t{1} << (SIGALRM - 1)) | (std::uint64_t{1} << (SIGBUS - 1));
  syscall(SYS_rt_sigprocmask, SIG_UNBLOCK, &needed, nullptr, sizeof needed);
}

// Run before the program's static initialisers, as soon as the C library has started: a timer
// left running fires within its period of the exec.
using start_function = void (*)(int, char**, char**);
__attribute__((section(".preinit_array"), used)) const start_function take_signal_state_first =
    take_own_signal_state;

}  // namespace

// Linux hands over the arguments already split, so the tail is formed from them.
int main(int argc, char** argv) { return run_entry_from_arguments(argc, argv); }
