#include "tools/shared_memory_space.h"

#include <sys/statvfs.h>

// The library's queues are POSIX shared memory objects, which Linux keeps in this file system.
std::optional<shared_memory_space> find_shared_memory_space() {
  const char folder[] = "/dev/shm";
  struct statvfs status;
  if (::statvfs(folder, &status) != 0) return std::nullopt;
  return shared_memory_space{folder,
                             static_cast<std::uintmax_t>(status.f_bavail) * status.f_frsize};
}
