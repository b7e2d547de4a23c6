#include "channel/queue_storage.h"

#include <sys/stat.h>

#include <boost/interprocess/exceptions.hpp>

bool is_ordinary_file(const boost::interprocess::shared_memory_object& storage) {
  namespace ipc = boost::interprocess;
  struct stat status;
  if (::fstat(storage.get_mapping_handle().handle, &status) != 0) {
    throw ipc::interprocess_exception(ipc::error_info(ipc::system_error_code()));
  }
  return S_ISREG(status.st_mode);
}
