#include "tools/storage_holders.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// What one process's open files and mappings say of the storage.
enum class process_look { holds, does_not_hold, unreadable };

// The storage, as the system tells one file from another.
struct file_identity {
  dev_t device;
  ino_t inode;

  bool is(const struct stat& status) const {
    return status.st_dev == device && status.st_ino == inode;
  }
};

bool is_number(const char* text) {
  if (*text == 0) return false;
  for (; *text; ++text) {
    if (*text < '0' || *text > '9') return false;
  }
  return true;
}

// Whether the descriptor was opened to write, from the "flags:" line of its fdinfo; a descriptor
// whose flags cannot be read counts as a writer.
bool opened_to_write(const std::string& process, const char* descriptor) {
  std::FILE* info = std::fopen((process + "/fdinfo/" + descriptor).c_str(), "re");
  if (!info) return true;
  char line[128];
  unsigned long flags = O_RDWR;
  while (std::fgets(line, sizeof line, info)) {
    if (std::strncmp(line, "flags:", 6) == 0) {
      flags = std::strtoul(line + 6, nullptr, 8);
      break;
    }
  }
  std::fclose(info);
  return (flags & O_ACCMODE) != O_RDONLY;
}

process_look look_at_descriptors(const std::string& process, const file_identity& storage) {
  const std::string folder = process + "/fd";
  DIR* descriptors = ::opendir(folder.c_str());
  if (!descriptors) return errno == ENOENT ? process_look::does_not_hold : process_look::unreadable;
  process_look look = process_look::does_not_hold;
  while (const dirent* entry = ::readdir(descriptors)) {
    struct stat status;
    if (!is_number(entry->d_name) || ::stat((folder + "/" + entry->d_name).c_str(), &status) != 0 ||
        !storage.is(status)) {
      continue;
    }
    if (opened_to_write(process, entry->d_name)) {
      look = process_look::holds;
      break;
    }
  }
  ::closedir(descriptors);
  return look;
}

// Its writable mappings of the storage, from its maps: "start-end perms offset major:minor inode
// path", the device's numbers in hexadecimal.
process_look look_at_mappings(const std::string& process, const file_identity& storage) {
  std::FILE* maps = std::fopen((process + "/maps").c_str(), "re");
  if (!maps) return errno == ENOENT ? process_look::does_not_hold : process_look::unreadable;
  process_look look = process_look::does_not_hold;
  char line[4096];
  while (std::fgets(line, sizeof line, maps)) {
    char permissions[8];
    unsigned major_number, minor_number;
    unsigned long long inode;
    if (std::sscanf(line, "%*s %7s %*s %x:%x %llu", permissions, &major_number, &minor_number,
                    &inode) == 4 &&
        permissions[1] == 'w' && makedev(major_number, minor_number) == storage.device &&
        inode == storage.inode) {
      look = process_look::holds;
      break;
    }
    // The rest of a line longer than the buffer.
    while (!std::strchr(line, '\n') && std::fgets(line, sizeof line, maps)) {
    }
  }
  std::fclose(maps);
  return look;
}

// Looks through every other process's open files and mappings, where this process may read
// them; processes of other users are hidden from a process without privilege.
storage_holders look_through_processes(const file_identity& storage) {
  DIR* processes = ::opendir("/proc");
  if (!processes) return storage_holders::unknown;
  const std::string own = std::to_string(::getpid());
  bool all_seen = true;
  storage_holders found = storage_holders::none;
  while (const dirent* entry = ::readdir(processes)) {
    if (!is_number(entry->d_name) || own == entry->d_name) continue;
    const std::string process = std::string("/proc/") + entry->d_name;
    process_look look = look_at_descriptors(process, storage);
    if (look != process_look::holds) {
      const process_look mappings = look_at_mappings(process, storage);
      if (mappings != process_look::does_not_hold) look = mappings;
    }
    if (look == process_look::holds) {
      found = storage_holders::another_process;
      break;
    }
    if (look == process_look::unreadable) all_seen = false;
  }
  ::closedir(processes);
  if (found == storage_holders::none && !all_seen) return storage_holders::unknown;
  return found;
}

// A read lease can be taken only while no process has the file open to write (a mapping keeps
// its opening), and only by the file's owner or a process with CAP_LEASE. Nothing when the lease
// cannot tell. A process that opens the file to write meanwhile waits until the lease is
// released, at once, and the lease's SIGIO is ignored meanwhile.
std::optional<storage_holders> ask_with_lease(int descriptor) {
  struct sigaction ignore {
  }, before{};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  if (::sigaction(SIGIO, &ignore, &before) != 0) return std::nullopt;
  std::optional<storage_holders> answer;
  if (::fcntl(descriptor, F_SETLEASE, F_RDLCK) == 0) {
    ::fcntl(descriptor, F_SETLEASE, F_UNLCK);
    answer = storage_holders::none;
  } else if (errno == EAGAIN) {
    answer = storage_holders::another_process;
  }
  ::sigaction(SIGIO, &before, nullptr);
  return answer;
}

}  // namespace

storage_holders find_storage_holders(const std::string& path) {
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (descriptor < 0) return storage_holders::unknown;
  struct stat status;
  std::optional<storage_holders> answer;
  if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
    answer = storage_holders::unknown;
  } else {
    answer = ask_with_lease(descriptor);
  }
  ::close(descriptor);
  if (answer) return *answer;
  return look_through_processes({status.st_dev, status.st_ino});
}
