#include "tools/stop_request.h"

#include <cerrno>
#include <csignal>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

namespace {

volatile std::sig_atomic_t stop_flag = 0;

void request_stop(int) { stop_flag = 1; }

const int stop_signals[] = {SIGINT, SIGTERM, SIGHUP};

}  // namespace

void install_stop_handlers() {
  struct sigaction action {};
  action.sa_handler = request_stop;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no restart: a wait cut short shows it
  for (int signal : stop_signals) sigaction(signal, &action, nullptr);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
}

bool stop_requested() { return stop_flag != 0; }

// The stop signals are blocked from the look at the flag until ppoll, which unblocks them
// atomically as it starts to wait: one that comes in between ends the wait at once. Standard
// output is watched for no event, so only its error or hang-up (its reader gone) ends the wait.
bool wait_for_input_unless_stopped() {
  sigset_t blocked, before;
  sigemptyset(&blocked);
  for (int signal : stop_signals) sigaddset(&blocked, signal);
  sigprocmask(SIG_BLOCK, &blocked, &before);
  int ready = 0;
  while (!stop_flag && ready <= 0) {
    pollfd streams[] = {{STDIN_FILENO, POLLIN, 0}, {STDOUT_FILENO, 0, 0}};
    ready = ::ppoll(streams, 2, nullptr, &before);
    if (ready < 0 && errno != EINTR) ready = 1;  // a failure shows to the read that follows
  }
  sigprocmask(SIG_SETMASK, &before, nullptr);
  return !stop_flag;
}

long read_standard_input(char* bytes, unsigned size) { return ::read(STDIN_FILENO, bytes, size); }

void stop_completed() {}
