#include "channel/thread_state.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

thread_state look_up_thread_state(long id) {
  // /proc lists every thread by its id, with its state after its name in parentheses, a name that
  // may hold parentheses itself; only numbers follow the state. Where /proc is missing, the system
  // is asked whether a signal could reach it. The path is formed by hand: the sender asks on its
  // way, where the C library's formatting would cost more than the look.
  if (id <= 0) return thread_state::ended;
  char path[40] = "/proc/";
  char* end = path + 6;
  char digits[24];
  int length = 0;
  for (unsigned long rest = static_cast<unsigned long>(id); rest != 0; rest /= 10) {
    digits[length++] = static_cast<char>('0' + rest % 10);
  }
  while (length > 0) *end++ = digits[--length];
  std::memcpy(end, "/stat", 6);
  const int descriptor = ::open(path, O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) {
    if (errno == ENOENT && ::access("/proc/self/stat", F_OK) == 0) return thread_state::ended;
    if (::kill(static_cast<pid_t>(id), 0) != 0 && errno == ESRCH) return thread_state::ended;
    return thread_state::unknown;
  }
  char status[512];
  const ssize_t got = ::read(descriptor, status, sizeof status - 1);
  ::close(descriptor);
  if (got <= 0) return thread_state::ended;
  status[got] = 0;
  const char* name_end = std::strrchr(status, ')');
  if (name_end == nullptr || name_end[1] != ' ') return thread_state::unknown;
  switch (name_end[2]) {
    case 'Z':  // ended, not yet reaped: it holds nothing
    case 'X':
      return thread_state::ended;
    case 'T':  // stopped by a signal
    case 't':  // stopped by a debugger
      return thread_state::stopped;
    default:
      return thread_state::running;
  }
}
