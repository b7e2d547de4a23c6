#include <signal.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstring>

#include "channel/control_channel.h"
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

// Linux hands over the arguments already split, so the tail is formed from them.
int main(int argc, char** argv) { return run_entry_from_arguments(argc, argv); }
