/*
 * Finds what lies under a queue's name in /dev/shm and reads it through a read-only descriptor.
 * The constructor looks at the name first and opens it only if it is an ordinary file, then takes
 * kind and size from the descriptor. The destructor closes what was opened, and read_at depends on
 * that same descriptor.
 */
#include "tools/queue_file.h"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Reads errno itself, so no other call may come between the failure and this one.
[[noreturn]] void throw_system_error(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

storage_kind kind_of(mode_t mode) {
  if (S_ISREG(mode)) return storage_kind::ordinary_file;
  if (S_ISFIFO(mode)) return storage_kind::fifo;
  if (S_ISDIR(mode)) return storage_kind::folder;
  if (S_ISCHR(mode) || S_ISBLK(mode)) return storage_kind::device;
  if (S_ISLNK(mode)) return storage_kind::link;
  return storage_kind::other;
}

}  // namespace

// The library keeps a queue as the POSIX shared memory object of its name, which Linux keeps in
// /dev/shm.
queue_file::queue_file(const char* queue_name) : path_(std::string("/dev/shm/") + queue_name) {
  struct stat status;
  if (::lstat(path_.c_str(), &status) != 0) {
    // A missing name is no error: kind_ stays none.
    if (errno == ENOENT) return;
    throw_system_error(path_);
  }
  kind_ = kind_of(status.st_mode);
  if (kind_ != storage_kind::ordinary_file) return;
  // Without waiting, should a FIFO have taken the file's place since the look.
  const int descriptor = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (descriptor < 0) {
    if (errno == ENOENT) {
      kind_ = storage_kind::none;
      return;
    }
    throw_system_error(path_);
  }
  handle_ = descriptor;
  if (::fstat(descriptor, &status) != 0) throw_system_error(path_);
  // The name may have been given to another file since lstat, so the kind is taken again from what
  // was really opened.
  kind_ = kind_of(status.st_mode);
  size_ = static_cast<std::uint64_t>(status.st_size);
}

queue_file::~queue_file() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

std::size_t queue_file::read_at(std::uint64_t offset, void* buffer, std::size_t length) const {
  auto* bytes = static_cast<unsigned char*>(buffer);
  std::size_t done = 0;
  while (done < length) {
    // pread may return fewer bytes than asked, so the loop goes on from `done`; it leaves the
    // descriptor's position alone.
    const ssize_t got = ::pread(static_cast<int>(handle_), bytes + done, length - done,
                                static_cast<off_t>(offset + done));
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      throw_system_error(path_);
    }
    done += static_cast<std::size_t>(got);
  }
  return done;
}
