#include <cstdio>
#include <string>

#include "channel/control_channel.h"
#include "sender/command_line_tail.h"
#include "sender/entry.h"

void report_queue_failure(const std::exception& failure) {
  std::fprintf(stderr, "control_sender: cannot send to queue \"%s\": %s\n", control_queue_name,
               failure.what());
}

// Linux hands over the arguments already split, so the tail is formed from them.
int main(int argc, char** argv) {
  const std::string tail = tail_from_arguments(argc, argv);
  return run_entry(tail.c_str());
}
