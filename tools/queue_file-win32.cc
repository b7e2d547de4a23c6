/*
 * Finds what lies under a queue's name in the library's shared folder and reads it through a
 * handle that shares everything. The constructor sorts out links and folders by their attributes
 * before opening, then asks the open handle for its type, and only a disk file gets a size. The
 * handle is kept as an integer, with -1 for none, for read_at and the destructor.
 */
#include "tools/queue_file.h"

#include <system_error>

#include <windows.h>

#include <boost/interprocess/detail/shared_dir_helpers.hpp>

namespace {

// Takes the error code from the caller, who fetches it before another call can replace it.
[[noreturn]] void throw_system_error(DWORD error, const std::string& what) {
  throw std::system_error(static_cast<int>(error), std::system_category(), what);
}

HANDLE handle_of(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

}  // namespace

// The library keeps a queue as a file of its name in a folder of its own, named after the boot
// id.
queue_file::queue_file(const char* queue_name) {
  boost::interprocess::ipcdetail::get_shared_dir(path_);
  path_ += "/";
  path_ += queue_name;
  const DWORD attributes = GetFileAttributesA(path_.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return;
    throw_system_error(error, path_);
  }
  // Tested before the folder bit, because a junction or a link to a folder carries both.
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    kind_ = storage_kind::link;
    return;
  }
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
    kind_ = storage_kind::folder;
    return;
  }
  // Full sharing, so that the receiver and senders go on as if nobody looked.
  const HANDLE file = CreateFileA(path_.c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    // The file went away after the attributes were read; kind_ is still none.
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return;
    throw_system_error(error, path_);
  }
  // Stored before the type is known, so that the destructor also closes a device or a pipe.
  handle_ = reinterpret_cast<std::intptr_t>(file);
  switch (GetFileType(file)) {
    case FILE_TYPE_DISK:
      kind_ = storage_kind::ordinary_file;
      break;
    case FILE_TYPE_CHAR:
      kind_ = storage_kind::device;
      return;
    case FILE_TYPE_PIPE:
      kind_ = storage_kind::fifo;
      return;
    default:
      kind_ = storage_kind::other;
      return;
  }
  LARGE_INTEGER size;
  if (!GetFileSizeEx(file, &size)) throw_system_error(GetLastError(), path_);
  size_ = static_cast<std::uint64_t>(size.QuadPart);
}

queue_file::~queue_file() {
  if (handle_ != -1) CloseHandle(handle_of(handle_));
}

std::size_t queue_file::read_at(std::uint64_t offset, void* buffer, std::size_t length) const {
  auto* bytes = static_cast<unsigned char*>(buffer);
  std::size_t done = 0;
  while (done < length) {
    // The offset travels in two 32-bit halves: position 0x100000005 becomes Offset 5 and
    // OffsetHigh 1.
    OVERLAPPED at{};
    const std::uint64_t position = offset + done;
    at.Offset = static_cast<DWORD>(position);
    at.OffsetHigh = static_cast<DWORD>(position >> 32);
    const std::size_t left = length - done;
    // ReadFile counts in 32 bits, so a longer read goes in pieces of at most 1 GiB.
    const DWORD asked = left > 0x40000000 ? 0x40000000 : static_cast<DWORD>(left);
    DWORD got = 0;
    if (!ReadFile(handle_of(handle_), bytes + done, asked, &got, &at)) {
      const DWORD error = GetLastError();
      // With an OVERLAPPED offset, a read at the file's end fails with this code instead of
      // returning zero bytes.
      if (error == ERROR_HANDLE_EOF) break;
      throw_system_error(error, path_);
    }
    if (got == 0) break;
    done += got;
  }
  return done;
}
