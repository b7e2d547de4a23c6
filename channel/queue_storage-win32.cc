#include "channel/queue_storage.h"

#include <windows.h>

#include <string>

#include <boost/interprocess/detail/shared_dir_helpers.hpp>

namespace {

namespace ipc = boost::interprocess;

HANDLE handle_of(const ipc::shared_memory_object& storage) {
  return storage.get_mapping_handle().handle;
}

}  // namespace

storage_facts look_at_storage(const ipc::shared_memory_object& storage) {
  storage_facts facts;
  // The library keeps a queue's storage in a file of its own folder.
  if (GetFileType(handle_of(storage)) != FILE_TYPE_DISK) return facts;
  BY_HANDLE_FILE_INFORMATION information;
  if (!GetFileInformationByHandle(handle_of(storage), &information)) {
    throw ipc::interprocess_exception(ipc::error_info(ipc::system_error_code()));
  }
  facts.ordinary = !(information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
  facts.size = (std::uint64_t{information.nFileSizeHigh} << 32) | information.nFileSizeLow;
  // Windows gives a file's bytes their space when the file is sized.
  facts.allocated = facts.size;
  facts.device = information.dwVolumeSerialNumber;
  facts.file = (std::uint64_t{information.nFileIndexHigh} << 32) | information.nFileIndexLow;
  return facts;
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

name_target find_name_target(const ipc::shared_memory_object& storage, const storage_facts& held) {
  try {
    std::string path;
    ipc::ipcdetail::shared_filepath(storage.get_name(), path);
    // Opened for no access at all, sharing everything, so that it disturbs no other user.
    const HANDLE named =
        CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (named == INVALID_HANDLE_VALUE) return name_target::none;
    BY_HANDLE_FILE_INFORMATION information;
    const bool known = GetFileInformationByHandle(named, &information) != 0;
    CloseHandle(named);
    if (!known) return name_target::none;
    const std::uint64_t file =
        (std::uint64_t{information.nFileIndexHigh} << 32) | information.nFileIndexLow;
    return information.dwVolumeSerialNumber == held.device && file == held.file
               ? name_target::same_storage
               : name_target::other_storage;
  } catch (const std::exception&) {
    return name_target::none;
  }
}

// Never called: look_at_storage counts every byte of a Windows file as allocated.
void allocate_storage(const ipc::shared_memory_object&, std::uint64_t) {}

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
