#include "channel/queue_storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include <boost/interprocess/exceptions.hpp>

namespace {

namespace ipc = boost::interprocess;

int descriptor_of(const ipc::shared_memory_object& storage) {
  return storage.get_mapping_handle().handle;
}

}  // namespace

storage_facts look_at_storage(const ipc::shared_memory_object& storage) {
  struct stat status;
  if (::fstat(descriptor_of(storage), &status) != 0) {
    throw ipc::interprocess_exception(ipc::error_info(ipc::system_error_code()));
  }
  storage_facts facts;
  facts.ordinary = S_ISREG(status.st_mode);
  facts.size = static_cast<std::uint64_t>(status.st_size);
  // Blocks are counted in units of 512 bytes, whatever the file system's own block size.
  facts.allocated = static_cast<std::uint64_t>(status.st_blocks) * 512;
  facts.device = static_cast<std::uint64_t>(status.st_dev);
  facts.file = static_cast<std::uint64_t>(status.st_ino);
  return facts;
}

bool read_storage(const ipc::shared_memory_object& storage, std::uint64_t offset, void* into,
                  std::size_t size) {
  auto* bytes = static_cast<char*>(into);
  while (size > 0) {
    const ssize_t got = ::pread(descriptor_of(storage), bytes, size, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    bytes += got;
    offset += static_cast<std::uint64_t>(got);
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

name_target find_name_target(const ipc::shared_memory_object& storage, const storage_facts& held) {
  // The C library keeps POSIX shared memory objects in this folder under their own names. The
  // path is formed on the stack: a sender looks up its queue's name at every look.
  static constexpr char folder[] = "/dev/shm/";
  const char* name = storage.get_name();
  const std::size_t length = std::strlen(name);
  char path[sizeof folder + NAME_MAX];
  if (length > NAME_MAX) return name_target::none;
  std::memcpy(path, folder, sizeof folder - 1);
  std::memcpy(path + sizeof folder - 1, name, length + 1);
  struct stat named;
  if (::stat(path, &named) != 0) return name_target::none;
  return static_cast<std::uint64_t>(named.st_dev) == held.device &&
                 static_cast<std::uint64_t>(named.st_ino) == held.file
             ? name_target::same_storage
             : name_target::other_storage;
}

void allocate_storage(const ipc::shared_memory_object& storage, std::uint64_t size) {
  const int failure = ::posix_fallocate(descriptor_of(storage), 0, static_cast<off_t>(size));
  if (failure == ENOSPC) {
    throw ipc::interprocess_exception(
        ipc::error_info(ipc::out_of_space_error),
        "the shared memory is full: the queue's storage has no room for its messages");
  }
  if (failure != 0) {
    errno = failure;
    throw ipc::interprocess_exception(ipc::error_info(ipc::system_error_code()));
  }
}

bool receive_wake_up_pending(const queue_layout::queue_header&) { return false; }
