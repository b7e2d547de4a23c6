#include "channel/queue_storage.h"

#include <windows.h>

bool is_ordinary_file(const boost::interprocess::shared_memory_object& storage) {
  // The library keeps a queue's storage in a file of its own folder.
  return GetFileType(storage.get_mapping_handle().handle) == FILE_TYPE_DISK;
}
