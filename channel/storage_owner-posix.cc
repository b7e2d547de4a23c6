#include "channel/storage_owner.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "channel/queue_storage.h"

namespace {

// Writes the name of the user `user` into `into`; false when it has none.
bool find_user_name(uid_t user, char* into, std::size_t size) {
  static char buffer[16384];
  passwd entry, *found = nullptr;
#if CONTROL_SENDER_STATIC_LIBC
  // A statically linked program would load the system's name service modules, built for the
  // system's own glibc: it reads the local user database alone.
  std::FILE* users = std::fopen("/etc/passwd", "re");
  if (!users) return false;
  while (::fgetpwent_r(users, &entry, buffer, sizeof buffer, &found) == 0 &&
         found->pw_uid != user) {
  }
  std::fclose(users);
#else
  ::getpwuid_r(user, &entry, buffer, sizeof buffer, &found);
#endif
  if (!found || found->pw_uid != user || !found->pw_name) return false;
  std::snprintf(into, size, "%s", found->pw_name);
  return true;
}

}  // namespace

// The library keeps a queue as the POSIX shared memory object of its name, which Linux keeps in
// /dev/shm.
storage_owner find_storage_owner(const char* queue_name) {
  storage_owner owner;
  char path[512];
  struct stat status;
  if (!storage_path(queue_name, "", path, sizeof path) || ::stat(path, &status) != 0) {
    return owner;
  }
  owner.is_this_user = status.st_uid == ::geteuid();
  if (!find_user_name(status.st_uid, owner.name, sizeof owner.name)) {
    std::snprintf(owner.name, sizeof owner.name, "%lu", static_cast<unsigned long>(status.st_uid));
  }
  return owner;
}
