/*
 * Keeps one queue storage open through Win32 calls: it is opened by path, examined, read at
 * offsets and mapped once, and the destructor gives back view and handle. open() must succeed
 * before look(), read_at() or map(), which use its handle, and map() also follows the access
 * chosen there. Failures are told by return value, with the system's number in error_. The free
 * functions work on paths alone, so a name can be compared with the held storage without touching
 * its handle.
 */
#include "channel/queue_storage.h"

#include <windows.h>

#include <cstdio>
#include <string>

#include <boost/interprocess/detail/shared_dir_helpers.hpp>

namespace {

HANDLE handle_from(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

}  // namespace

queue_storage::~queue_storage() {
  if (mapping_ != nullptr) UnmapViewOfFile(mapping_);
  // The value -1 is INVALID_HANDLE_VALUE as an integer, so an object whose open() failed closes
  // nothing.
  if (handle_ != -1) CloseHandle(handle_from(handle_));
}

open_outcome queue_storage::open(const char* name, access_mode access) {
  access_ = access;
  if (!storage_path(name, "", path_, sizeof path_)) {
    error_ = ERROR_PATH_NOT_FOUND;
    return open_outcome::missing;
  }
  // Attributes are read by path first, so a link or folder is turned away before any handle to it
  // exists.
  if (access == read_only) {
    const DWORD attributes = GetFileAttributesA(path_);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      error_ = static_cast<int>(GetLastError());
      return error_ == ERROR_FILE_NOT_FOUND || error_ == ERROR_PATH_NOT_FOUND
                 ? open_outcome::missing
                 : open_outcome::failed;
    }
    if (attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) {
      // The link test wins: a junction carries both attributes and is reported as a link, not a
      // folder.
      kind_ = attributes & FILE_ATTRIBUTE_REPARSE_POINT ? storage_kind::link : storage_kind::folder;
      return open_outcome::not_ordinary;
    }
  }
  const DWORD wanted = access == read_write ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ;
  // A link is opened as itself, never followed.
  const HANDLE handle =
      CreateFileA(path_, wanted, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    error_ = static_cast<int>(GetLastError());
    switch (error_) {
      case ERROR_FILE_NOT_FOUND:
      case ERROR_PATH_NOT_FOUND:
        kind_ = storage_kind::none;
        return open_outcome::missing;
      case ERROR_ACCESS_DENIED:
        return open_outcome::refused;
      default:
        return open_outcome::failed;
    }
  }
  handle_ = reinterpret_cast<std::intptr_t>(handle);
  // The path's attributes do not tell a disk file from a device or pipe; the open handle does.
  switch (GetFileType(handle)) {
    case FILE_TYPE_DISK:
      kind_ = storage_kind::ordinary_file;
      return open_outcome::opened;
    case FILE_TYPE_CHAR:
      kind_ = storage_kind::device;
      break;
    case FILE_TYPE_PIPE:
      kind_ = storage_kind::fifo;
      break;
    default:
      kind_ = storage_kind::other;
      break;
  }
  // Read-write access reports opened even for a device or pipe, so such a caller has to consult
  // kind() or look() before treating it as a queue.
  return access == read_only ? open_outcome::not_ordinary : open_outcome::opened;
}

bool queue_storage::look(storage_facts& facts) {
  // Anything not on disk leaves all facts zero yet succeeds; its size of 0 then fits no queue.
  facts = storage_facts{};
  if (GetFileType(handle_from(handle_)) != FILE_TYPE_DISK) return true;
  BY_HANDLE_FILE_INFORMATION information;
  if (!GetFileInformationByHandle(handle_from(handle_), &information)) {
    error_ = static_cast<int>(GetLastError());
    return false;
  }
  // The handle refers to a link itself, not its target, so a link opened read-write, which open()
  // took for an ordinary file, is recognised here.
  if (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    kind_ = storage_kind::link;
  } else if (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    kind_ = storage_kind::folder;
  }
  facts.size = (std::uint64_t{information.nFileSizeHigh} << 32) | information.nFileSizeLow;
  // Windows gives a file's bytes their space when the file is sized.
  facts.allocated = facts.size;
  facts.device = information.dwVolumeSerialNumber;
  // The file index identifies a file only within its volume, so it is useful only together with
  // `device`.
  facts.file = (std::uint64_t{information.nFileIndexHigh} << 32) | information.nFileIndexLow;
  return true;
}

bool queue_storage::read_at(std::uint64_t offset, void* into, std::size_t size) {
  auto* bytes = static_cast<char*>(into);
  while (size > 0) {
    // The structure carries the offset with each read, in two halves: 0x100000010 becomes Offset
    // 0x10 and OffsetHigh 1.
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    // ReadFile takes a 32-bit count, so larger reads go in pieces of at most 1 GiB.
    const DWORD wanted = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
    DWORD got = 0;
    // Reading nothing means the storage ended before `size` bytes were found; without this test
    // the loop would never finish.
    if (!ReadFile(handle_from(handle_), bytes, wanted, &got, &at) || got == 0) {
      error_ = static_cast<int>(GetLastError());
      return false;
    }
    bytes += got;
    offset += got;
    size -= got;
  }
  return true;
}

unsigned char* queue_storage::map(std::uint64_t size) {
  // A length of 0 would make MapViewOfFile map the whole file instead of nothing.
  if (size == 0 || size > SIZE_MAX) {
    error_ = ERROR_NOT_ENOUGH_MEMORY;
    return nullptr;
  }
  const bool writing = access_ == read_write;
  // The two zeros set the mapping's maximum to the file's present size, so creating it never grows
  // the file; a longer view fails below.
  const HANDLE mapping = CreateFileMappingA(
      handle_from(handle_), nullptr, writing ? PAGE_READWRITE : PAGE_READONLY, 0, 0, nullptr);
  if (mapping == nullptr) {
    error_ = static_cast<int>(GetLastError());
    return nullptr;
  }
  void* address = MapViewOfFile(mapping, writing ? FILE_MAP_WRITE : FILE_MAP_READ, 0, 0,
                                static_cast<SIZE_T>(size));
  // Saved before CloseHandle can replace it. It is stored on success too, so error() says
  // something about map() only when null came back.
  error_ = static_cast<int>(GetLastError());
  // The view keeps the mapping alive.
  CloseHandle(mapping);
  if (address == nullptr) return nullptr;
  mapping_ = static_cast<unsigned char*>(address);
  mapped_size_ = size;
  return mapping_;
}

// Windows refuses to shrink a file while a view of it is mapped.
void queue_storage::guard_mapping() {}
bool queue_storage::lost() const { return false; }

// The free function leaves its error with the system, and it is fetched only for the two results
// that have one.
name_target queue_storage::find_name_target(const storage_facts& held) {
  const name_target target = find_storage_under_name(path_, held);
  if (target == name_target::none || target == name_target::unknown) {
    error_ = static_cast<int>(GetLastError());
  }
  return target;
}

name_target find_storage_under_name(const char* path, const storage_facts& held) {
  // Opened for no access at all, sharing everything, so that it disturbs no other user.
  const HANDLE named =
      CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (named == INVALID_HANDLE_VALUE) {
    // Only these two errors prove that nothing lies there; a refusal, for instance, leaves the
    // answer open.
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? name_target::none
                                                                          : name_target::unknown;
  }
  BY_HANDLE_FILE_INFORMATION information;
  // The result is kept so that the handle is closed on both paths.
  const bool known = GetFileInformationByHandle(named, &information) != 0;
  CloseHandle(named);
  if (!known) return name_target::unknown;
  const std::uint64_t file =
      (std::uint64_t{information.nFileIndexHigh} << 32) | information.nFileIndexLow;
  return information.dwVolumeSerialNumber == held.device && file == held.file
             ? name_target::same_storage
             : name_target::other_storage;
}

// Never needed: a Windows file's bytes all have their space.
allocation queue_storage::allocate(std::uint64_t, std::uint64_t) { return allocation::done; }

// Building the path allocates and may throw; the catch turns that into false, since callers expect
// no exception.
bool storage_path(const char* name, const char* suffix, char* into, std::size_t size) {
  try {
    // The library keeps a queue's storage in a file of its own folder.
    std::string path;
    boost::interprocess::ipcdetail::shared_filepath(name, path);
    path += suffix;
    // Equality fails too, as the terminating zero needs a byte: a 512-byte buffer holds at most
    // 511 characters.
    if (path.size() >= size) return false;
    path.copy(into, path.size());
    into[path.size()] = 0;
    // The library joins its folder and the name with a slash; Windows writes backslashes.
    for (char* at = into; *at != 0; ++at) {
      if (*at == '/') *at = '\\';
    }
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

const char* describe_system_error(int error, char* into, std::size_t size) {
  const DWORD length =
      FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                     static_cast<DWORD>(error), 0, into, static_cast<DWORD>(size), nullptr);
  // Without a system text the number itself is written, and the trimming loop, starting from
  // length 0, does not run.
  if (length == 0) std::snprintf(into, size, "system error %d", error);
  // The system's text ends with a line break.
  for (DWORD end = length; end > 0 && (into[end - 1] == '\n' || into[end - 1] == '\r'); --end) {
    into[end - 1] = 0;
  }
  return into;
}
