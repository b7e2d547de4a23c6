#include "channel/queue_storage.h"

#include <windows.h>

#include <cstring>
#include <string>

#include <boost/interprocess/detail/shared_dir_helpers.hpp>

namespace {

namespace ipc = boost::interprocess;

HANDLE handle_of(const ipc::shared_memory_object& storage) {
  return storage.get_mapping_handle().handle;
}

// A file's identity: its volume and its index on that volume.
struct file_identity {
  DWORD volume, index_high, index_low;
};

bool identify(HANDLE file, file_identity& identity) {
  BY_HANDLE_FILE_INFORMATION information;
  if (!GetFileInformationByHandle(file, &information)) return false;
  identity = {information.dwVolumeSerialNumber, information.nFileIndexHigh,
              information.nFileIndexLow};
  return true;
}

}  // namespace

bool is_ordinary_file(const ipc::shared_memory_object& storage) {
  // The library keeps a queue's storage in a file of its own folder.
  return GetFileType(handle_of(storage)) == FILE_TYPE_DISK;
}

bool read_storage(const ipc::shared_memory_object& storage, std::uint64_t offset, void* into,
                  std::size_t size) {
  auto* bytes = static_cast<char*>(into);
  while (size > 0) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    const DWORD wanted = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
    DWORD got = 0;
    if (!ReadFile(handle_of(storage), bytes, wanted, &got, &at) || got == 0) return false;
    bytes += got;
    offset += got;
    size -= got;
  }
  return true;
}

name_target find_name_target(const ipc::shared_memory_object& storage) {
  try {
    std::string path;
    ipc::ipcdetail::shared_filepath(storage.get_name(), path);
    // Opened for no access at all, sharing everything, so that it disturbs no other user.
    const HANDLE named = CreateFileA(path.c_str(), 0,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (named == INVALID_HANDLE_VALUE) return name_target::none;
    file_identity of_name{}, of_held{};
    const bool known = identify(named, of_name) && identify(handle_of(storage), of_held);
    CloseHandle(named);
    if (!known) return name_target::none;
    return std::memcmp(&of_name, &of_held, sizeof of_name) == 0 ? name_target::same_storage
                                                                 : name_target::other_storage;
  } catch (const std::exception&) {
    return name_target::none;
  }
}

// Windows gives a file's bytes their space when the file is sized.
void ensure_storage_allocated(const ipc::shared_memory_object&, std::uint64_t) {}

bool receive_wake_up_pending(const queue_layout::queue_header& header) {
  // The library's emulated condition starts with the word of its entry lock, which a notify holds
  // from the moment it gives a wake-up until a waiter takes it. A notify happens only while the
  // header counts a waiting receiver.
  static_assert(sizeof(header.m_cond_recv) == 3 * sizeof(std::uint32_t),
                "the emulated condition: entry lock, command, waiters");
  std::uint32_t entry_lock;
  std::memcpy(&entry_lock, static_cast<const void*>(&header.m_cond_recv), sizeof entry_lock);
  return header.m_blocked_receivers != 0 && entry_lock != 0;
}
