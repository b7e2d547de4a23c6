#include "channel/queue_storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <boost/interprocess/exceptions.hpp>

namespace {

namespace ipc = boost::interprocess;

int descriptor_of(const ipc::shared_memory_object& storage) {
  return storage.get_mapping_handle().handle;
}

}  // namespace

bool is_ordinary_file(const ipc::shared_memory_object& storage) {
  struct stat status;
  if (::fstat(descriptor_of(storage), &status) != 0) {
    throw ipc::interprocess_exception(ipc::error_info(ipc::system_error_code()));
  }
  return S_ISREG(status.st_mode);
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

name_target find_name_target(const ipc::shared_memory_object& storage) {
  // The C library keeps POSIX shared memory objects in this folder under their own names.
  const std::string path = std::string("/dev/shm/") + storage.get_name();
  struct stat named, held;
  if (::stat(path.c_str(), &named) != 0) return name_target::none;
  if (::fstat(descriptor_of(storage), &held) != 0) return name_target::none;
  return named.st_dev == held.st_dev && named.st_ino == held.st_ino ? name_target::same_storage
                                                                     : name_target::other_storage;
}

void ensure_storage_allocated(const ipc::shared_memory_object& storage, std::uint64_t size) {
  struct stat status;
  if (::fstat(descriptor_of(storage), &status) != 0) {
    throw ipc::interprocess_exception(ipc::error_info(ipc::system_error_code()));
  }
  // Blocks are counted in units of 512 bytes, whatever the file system's own block size.
  if (static_cast<std::uint64_t>(status.st_blocks) * 512 >= size) return;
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
