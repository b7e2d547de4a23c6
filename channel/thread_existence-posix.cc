#include "channel/thread_existence.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

bool thread_exists(long id) {
  // /proc lists every thread by its id; one that has ended but was not yet reaped (a zombie,
  // state Z or X after the name in parentheses) holds nothing. Where /proc is missing, the system
  // is asked whether a signal could reach it.
  char path[40] = "/proc/";
  char* end = path + 6;
  char digits[24];
  int length = 0;
  for (unsigned long rest = static_cast<unsigned long>(id); rest != 0 || length == 0; rest /= 10) {
    digits[length++] = static_cast<char>('0' + rest % 10);
  }
  while (length > 0) *end++ = digits[--length];
  std::memcpy(end, "/stat", 6);
  const int descriptor = ::open(path, O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) {
    if (errno == ENOENT && ::access("/proc/self/stat", F_OK) == 0) return false;
    return ::kill(static_cast<pid_t>(id), 0) == 0 || errno != ESRCH;
  }
  char status[512];
  const ssize_t got = ::read(descriptor, status, sizeof status - 1);
  ::close(descriptor);
  if (got <= 0) return false;
  status[got] = 0;
  const char* name_end = std::strrchr(status, ')');
  if (name_end == nullptr || name_end[1] != ' ') return true;
  return name_end[2] != 'Z' && name_end[2] != 'X';
}
