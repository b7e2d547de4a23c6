#include <csignal>
#include <cstdio>

#include "channel/control_channel.h"
#include "sender/entry.h"

void report_queue_failure(const std::exception& failure) {
  // A standard error whose reader is gone must not turn the status into a signal.
  std::signal(SIGPIPE, SIG_IGN);
  std::fprintf(stderr, "control_sender: cannot send to queue \"%s\": %s\n", control_queue_name,
               failure.what());
}

// Linux hands over the arguments already split, so the tail is formed from them.
int main(int argc, char** argv) { return run_entry_from_arguments(argc, argv); }
