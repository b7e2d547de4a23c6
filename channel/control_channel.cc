#include "channel/control_channel.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <thread>

#include <boost/interprocess/ipc/message_queue.hpp>
#include <boost/interprocess/mapped_region.hpp>
#include <boost/interprocess/shared_memory_object.hpp>

#include "channel/queue_header.h"
#include "channel/queue_layout.h"
#include "channel/queue_lock.h"
#include "channel/queue_storage.h"
#include "channel/waiting_line.h"

namespace {

namespace ipc = boost::interprocess;
using queue_layout::queue_header;
using clock = std::chrono::steady_clock;

// A waiting sender looks again after these pauses, doubling from the first to the longest: at
// most 20 looks a second, and room is used at most about 50 ms after it appears.
constexpr std::chrono::milliseconds first_pause(1), longest_pause(50);

// How long a set-up may take before the queue counts as failed, as the library allows.
constexpr std::chrono::seconds longest_setup(300);

// How often a queue replaced under the sender is started over before the sender gives up.
constexpr int most_starts = 8;

[[noreturn]] void fail(ipc::error_code_t code, const char* reason) {
  throw ipc::interprocess_exception(ipc::error_info(code), reason);
}

[[noreturn]] void refuse_queue() {
  fail(ipc::corrupted_error,
       "not a queue of this build: word size or library version differ, or its storage is "
       "damaged; control_listen --inspect tells which");
}

[[noreturn]] void report_removed() {
  fail(ipc::not_found_error,
       "the queue was removed while this sender waited: no receiver is running");
}

// The pauses between a sender's looks.
class pauses {
 public:
  void sleep() {
    std::this_thread::sleep_for(next_);
    next_ = std::min(next_ * 2, longest_pause);
  }

 private:
  std::chrono::milliseconds next_ = first_pause;
};

// How a send into the queue that the name led to ended.
enum class outcome { stored, replaced };

// Whether the queue's name still leads to the storage held; the queue removed ends the send.
bool still_named(const ipc::shared_memory_object& storage, const storage_facts& held) {
  switch (find_name_target(storage, held)) {
    case name_target::same_storage:
      return true;
    case name_target::none:
      report_removed();
    case name_target::other_storage:
      break;
  }
  return false;
}

// Waits, with the sender's own pauses, until the storage's creator has sized it and finished
// setting it up, and returns its facts then; nothing when the queue's name came to lead elsewhere
// meanwhile. `held` are the storage's facts as it was opened.
std::optional<storage_facts> wait_for_setup(const ipc::shared_memory_object& storage,
                                            const storage_facts& held) {
  std::optional<clock::time_point> start;
  pauses pause;
  for (storage_facts facts = held;; facts = look_at_storage(storage)) {
    std::uint32_t state = queue_layout::setup_not_begun;
    // A creator that failed leaves one byte, or marks the first word.
    if (facts.size == 1) refuse_queue();
    if (facts.size >= sizeof state && !read_storage(storage, 0, &state, sizeof state)) {
      refuse_queue();
    }
    if (state == queue_layout::setup_done) return facts;
    if (state != queue_layout::setup_not_begun && state != queue_layout::setup_under_way) {
      refuse_queue();
    }
    if (!start) {
      start = clock::now();
    } else if (clock::now() - *start > longest_setup) {
      fail(ipc::corrupted_error,
           "the queue's set-up never finished: its receiver seems to have died while making it");
    }
    pause.sleep();
    if (!still_named(storage, held)) return std::nullopt;
  }
}

bool layout_checks(const ipc::shared_memory_object& storage, std::uint64_t size) {
  return is_queue_of_this_build(
      [&storage](std::uint64_t offset, void* into, std::size_t length) {
        return read_storage(storage, offset, into, length);
      },
      size);
}

// Sends into the queue that the name leads to now: opens it, checks it and stores the message,
// looking again while it is full or still being set up. Returns outcome::replaced, having stored
// nothing, when the name comes to lead to another queue. `line` is the line that the sender
// waits in, kept from a queue replaced until the sender stored or joined this queue's line.
outcome send_to_named_queue(const control_message& message, std::unique_ptr<waiting_line>& line) {
  // The storage is opened before the library opens the queue, so that what is checked is what
  // the library is then given: read-write, since opening a FIFO to read alone would block.
  std::optional<ipc::shared_memory_object> opened;
  try {
    opened.emplace(ipc::open_only, control_queue_name, ipc::read_write);
  } catch (const ipc::interprocess_exception& failure) {
    if (failure.get_error_code() != ipc::not_found_error) throw;
    fail(ipc::not_found_error, "no such queue: no receiver is running (none has created it)");
  }
  const ipc::shared_memory_object& storage = *opened;
  const storage_facts held = look_at_storage(storage);
  if (!held.ordinary) refuse_queue();
  const auto ready = wait_for_setup(storage, held);
  if (!ready) return outcome::replaced;

  ipc::message_queue queue(ipc::open_only, control_queue_name);
  // The name led to the storage held both before and after the library opened it, so the
  // library mapped that storage.
  if (!still_named(storage, held)) return outcome::replaced;
  // The library trusts the storage's header as soon as it takes the queue's lock.
  if (!layout_checks(storage, ready->size)) refuse_queue();
  if (ready->allocated < ready->size) allocate_storage(storage, ready->size);

  const queue_header_view view(storage);
  queue_header& header = view.header();
  if (header.m_max_msg_size < sizeof message) {
    char reason[160];
    std::snprintf(reason, sizeof reason,
                  "the queue takes messages of at most %zu bytes; a control message needs %zu",
                  static_cast<std::size_t>(header.m_max_msg_size), sizeof message);
    fail(ipc::size_error, reason);
  }

  // A full queue is polled rather than waited on. A sender killed while it waits on the queue's
  // condition stays counted there: its wake-ups go to nobody, and on Windows the next notify
  // waits for it. Polling leaves nothing behind at any moment outside the store itself.
  hold_watch lock_watch, wake_up_watch;
  // A sender that found the queue full joins the line of waiting senders, which lets it look
  // again only at the line's head, so that senders store in the order they started.
  bool joined = false;
  // One that waited in the line of a queue that this one replaced keeps its place: it joins this
  // queue's line at once and waits for its turn before it stores.
  if (line) {
    line = std::make_unique<waiting_line>(control_queue_name, held.device, held.file,
                                          program_start_time());
    joined = true;
    line->wait_for_turn();
    if (!still_named(storage, held)) return outcome::replaced;
    if (!layout_checks(storage, look_at_storage(storage).size)) refuse_queue();
  }
  for (;;) {
    const bool lock_free = queue_lock_is_free(header);
    const bool wake_up_pending = lock_free && receive_wake_up_pending(header);
    if (lock_free && !wake_up_pending && queue.try_send(&message, sizeof message, 0)) {
      return outcome::stored;
    }
    if (lock_watch.held_too_long(!lock_free)) fail(ipc::lock_error, dead_lock_holder_reason);
    if (wake_up_watch.held_too_long(wake_up_pending)) {
      fail(ipc::lock_error,
           "the queue's receiver seems to have died while it waited: the receiver must make a "
           "new queue");
    }
    if (!joined) {
      line = std::make_unique<waiting_line>(control_queue_name, held.device, held.file,
                                            program_start_time());
      joined = true;
    }
    // What the looks before a wait in the line saw says nothing of the queue after it.
    if (line->wait_for_turn()) lock_watch = wake_up_watch = hold_watch();
    if (!still_named(storage, held)) return outcome::replaced;
    // What the next store uses may have changed meanwhile.
    if (!layout_checks(storage, look_at_storage(storage).size)) refuse_queue();
  }
}

}  // namespace

void send_control_message(const control_message& message) {
  // A line is left once the sender stored or joined the next queue's line, so that a line moves
  // to a queue that replaced its own in its order.
  std::unique_ptr<waiting_line> line;
  for (int start = 1; send_to_named_queue(message, line) == outcome::replaced; ++start) {
    if (start == most_starts) {
      fail(ipc::corrupted_error,
           "the queue was replaced again and again while this sender opened it");
    }
  }
}
