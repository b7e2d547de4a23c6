#include "channel/storage_owner.h"

#include <cstdio>
#include <string>
#include <vector>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The name of the user `user`, or nothing.
std::string find_user_name(uid_t user) {
  std::vector<char> buffer(16384);
  passwd entry, *found = nullptr;
#if CONTROL_SENDER_STATIC_LIBC
  // A statically linked program would load the system's name service modules, built for the
  // system's own glibc: it reads the local user database alone.
  std::FILE* users = std::fopen("/etc/passwd", "re");
  if (!users) return {};
  while (::fgetpwent_r(users, &entry, buffer.data(), buffer.size(), &found) == 0 &&
         found->pw_uid != user) {
  }
  std::fclose(users);
#else
  ::getpwuid_r(user, &entry, buffer.data(), buffer.size(), &found);
#endif
  return found && found->pw_uid == user && found->pw_name ? found->pw_name : "";
}

}  // namespace

// The library keeps a queue as the POSIX shared memory object of its name, which Linux keeps in
// /dev/shm.
storage_owner find_storage_owner(const char* queue_name) {
  storage_owner owner;
  struct stat status;
  if (::stat((std::string("/dev/shm/") + queue_name).c_str(), &status) != 0) return owner;
  owner.is_this_user = status.st_uid == ::geteuid();
  owner.name = find_user_name(status.st_uid);
  if (owner.name.empty()) owner.name = std::to_string(status.st_uid);
  return owner;
}
