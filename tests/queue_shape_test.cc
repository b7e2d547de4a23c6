#include "channel/queue_shape.h"
#include "channel/queue_header.h"

#include <cstring>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>
#include <boost/interprocess/ipc/message_queue.hpp>
#include <boost/interprocess/mapped_region.hpp>
#include <boost/interprocess/shared_memory_object.hpp>

namespace {

namespace ipc = boost::interprocess;

// A queue of the library's own making under a name of this process, removed at the end.
class library_queue {
 public:
  library_queue(std::size_t capacity, std::size_t max_size)
      : name_("queue_layout_test_" + std::to_string(::getpid())),
        queue_((ipc::message_queue::remove(name_.c_str()), ipc::create_only), name_.c_str(),
               capacity, max_size) {}
  ~library_queue() { ipc::message_queue::remove(name_.c_str()); }

  ipc::message_queue& queue() { return queue_; }

  bool passes_the_check() const {
    const ipc::shared_memory_object storage(ipc::open_only, name_.c_str(), ipc::read_only);
    const ipc::mapped_region view(storage, ipc::read_only);
    const auto* bytes = static_cast<const unsigned char*>(view.get_address());
    unsigned char copy[queue_layout::header_size];
    std::memcpy(copy, bytes + queue_layout::header_offset, sizeof copy);
    queue_shape shape;
    return read_queue_shape(copy, view.get_size(), shape) == nullptr &&
           fault_in_positions(shape) == nullptr;
  }

 private:
  std::string name_;
  ipc::message_queue queue_;
};

// The check must never refuse a sound queue: whatever the library's sends and receives made of
// its counts, its first position and the order of its index, at every step.
TEST(queue_layout, every_state_of_a_sound_queue_passes) {
  struct shape {
    std::size_t capacity, max_size;
  };
  for (const shape s : {shape{1, 8}, shape{2, 8}, shape{5, 13}, shape{16, 8}, shape{3, 100}}) {
    library_queue q(s.capacity, s.max_size);
    ASSERT_TRUE(q.passes_the_check()) << s.capacity << " x " << s.max_size;
    char buffer[100] = {};
    ipc::message_queue::size_type length;
    unsigned priority;
    for (unsigned step = 0; step < 8 * s.capacity + 8; ++step) {
      // Mostly sends, with priorities that reorder the index, and a receive every third step.
      if (step % 3 == 2) {
        q.queue().try_receive(buffer, sizeof buffer, length, priority);
      } else {
        q.queue().try_send(buffer, 8, step % 4);
      }
      ASSERT_TRUE(q.passes_the_check()) << s.capacity << " x " << s.max_size << ", step " << step;
    }
    while (q.queue().try_receive(buffer, sizeof buffer, length, priority)) {
      ASSERT_TRUE(q.passes_the_check()) << s.capacity << " x " << s.max_size << ", draining";
    }
  }
}

}  // namespace
