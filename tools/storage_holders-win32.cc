#include "tools/storage_holders.h"

#include <windows.h>

// A handle that shares reading alone cannot be opened while another handle has the file open
// to write or delete, or while a view maps it to write, as the library's queues are mapped.
// This process's own handles that only read, with full sharing, do not conflict with it. A
// process that opens the queue in the moment this handle is open is refused; the library opens
// again after 250 ms.
storage_holders find_storage_holders(const std::string& path) {
  const HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE) {
    CloseHandle(file);
    return storage_holders::none;
  }
  return GetLastError() == ERROR_SHARING_VIOLATION ? storage_holders::another_process
                                                   : storage_holders::unknown;
}
