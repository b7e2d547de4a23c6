#include "channel/control_channel.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include <boost/interprocess/ipc/message_queue.hpp>
#include <boost/interprocess/mapped_region.hpp>
#include <boost/interprocess/shared_memory_object.hpp>

#include "channel/queue_layout.h"
#include "channel/queue_storage.h"

namespace {

namespace ipc = boost::interprocess;

// A waiting sender looks for room again after these pauses, doubling from the first to the
// longest: at most 20 looks a second, and room is used at most about 50 ms after it appears.
constexpr std::chrono::milliseconds first_pause(1), longest_pause(50);

[[noreturn]] void refuse_queue() {
  throw ipc::interprocess_exception(
      ipc::error_info(ipc::corrupted_error),
      "not a queue of this build: word size or library version differ, or its storage is damaged");
}

}  // namespace

void send_control_message(const control_message& message) {
  // Opened before the queue itself: read-write, since opening a FIFO to read alone would block.
  const ipc::shared_memory_object storage(ipc::open_only, control_queue_name, ipc::read_write);
  if (!is_ordinary_file(storage)) refuse_queue();
  ipc::message_queue queue(ipc::open_only, control_queue_name);
  {
    // The library trusts the storage's header as soon as it takes the queue's lock.
    const ipc::mapped_region view(storage, ipc::read_only);
    if (!is_queue_of_this_build(view.get_address(), view.get_size())) refuse_queue();
  }
  // A full queue is polled rather than waited on. A sender killed while it waits on the queue's
  // condition stays counted there: its wake-ups go to nobody, and on Windows the next notify
  // waits for it while holding the queue's lock. Polling leaves nothing behind at any moment
  // outside the store itself.
  for (auto pause = first_pause; !queue.try_send(&message, sizeof message, 0);
       pause = std::min(pause * 2, longest_pause)) {
    std::this_thread::sleep_for(pause);
  }
}
