#include "channel/queue_lock.h"

#include <boost/interprocess/exceptions.hpp>

namespace {

namespace ipc = boost::interprocess;

// A live holder holds the lock for microseconds; one found holding it this long is taken for dead.
constexpr std::chrono::seconds longest_hold(2);

}  // namespace

queue_header_view::queue_header_view(const ipc::shared_memory_object& storage)
    : region_(storage, ipc::read_write, 0,
              queue_layout::header_offset + sizeof(queue_layout::queue_header)),
      header_(reinterpret_cast<queue_layout::queue_header*>(
          static_cast<char*>(region_.get_address()) + queue_layout::header_offset)) {}

bool queue_lock_is_free(queue_layout::queue_header& header) {
  try {
    if (!header.m_mutex.try_lock()) return false;
  } catch (const ipc::interprocess_exception&) {
    // The library has released the lock of the dead holder as not recoverable.
    throw ipc::interprocess_exception(ipc::error_info(ipc::lock_error), dead_lock_holder_reason);
  }
  header.m_mutex.unlock();
  return true;
}

bool hold_watch::held_too_long(bool held_now) {
  const auto now = std::chrono::steady_clock::now();
  if (!held_now) {
    held_since_.reset();
    return false;
  }
  if (!held_since_) held_since_ = now;
  return now - *held_since_ >= longest_hold;
}
