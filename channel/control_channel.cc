#include "channel/control_channel.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/interprocess/ipc/message_queue.hpp>

namespace {

// How long one round of waiting for room lasts before the sender looks again.
const boost::posix_time::milliseconds room_check_interval(50);

}  // namespace

void send_control_message(const control_message& message) {
  boost::interprocess::message_queue queue(boost::interprocess::open_only, control_queue_name);
  if (queue.try_send(&message, sizeof message, 0)) return;
  // Waits for room without a time-out, in rounds: a sender killed while it waited for room can
  // leave the queue's wake-up with nobody, and a plain blocking send would then sleep on with
  // room free.
  while (!queue.timed_send(
      &message, sizeof message, 0,
      boost::posix_time::microsec_clock::universal_time() + room_check_interval)) {
  }
}
