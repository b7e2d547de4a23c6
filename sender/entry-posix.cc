#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "channel/control_channel.h"
#include "sender/entry.h"
#include "sender/run_sender.h"

void report_queue_failure(const char* reason) {
  // A standard error whose reader is gone must not turn the status into a signal.
  signal(SIGPIPE, SIG_IGN);
  // One write of one line, formed by hand: the C library's formatting would cost more than the
  // rest of a failing run.
  static constexpr char before[] = "control_sender: cannot send to queue \"";
  static constexpr char between[] = "\": ";
  char line[512];
  std::size_t used = 0;
  for (const char* part : {before, control_queue_name, between, reason}) {
    const std::size_t length = std::min(std::strlen(part), sizeof line - 1 - used);
    std::memcpy(line + used, part, length);
    used += length;
  }
  line[used++] = '\n';
  (void)!write(STDERR_FILENO, line, used);
}

// Linux hands over the arguments already split, so the tail is formed from them.
int main(int argc, char** argv) { return run_entry_from_arguments(argc, argv); }
