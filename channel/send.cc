#include "channel/send.h"

#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "channel/hold_watch.h"
#include "channel/queue_header.h"
#include "channel/queue_lock.h"
#include "channel/queue_shape.h"
#include "channel/queue_storage.h"
#include "channel/queue_store.h"
#include "channel/receive_wake_up.h"
#include "channel/send_attempt.h"
#include "channel/send_reasons.h"
#include "channel/setup_wait.h"
#include "channel/waiting_line.h"

// A send: open the queue's storage and check a copy of it (open_checked_queue), then, under the
// queue's lock, store or find it full (look_under_lock), and while it is full wait for room in the
// line of waiting senders (send_to_named_queue). A queue replaced under the name is started over
// on (send_to_queue).

namespace {

using namespace queue_layout;
using std::chrono::milliseconds;

// How long one try to take the lock waits for its holder before the sender looks around again.
constexpr milliseconds lock_wait(50);

// How often a queue replaced under the sender is started over before the sender gives up.
constexpr int most_starts = 8;

// A queue opened, checked and mapped.
struct checked_queue {
  queue_storage storage;
  storage_facts held;   // as it was opened: the storage that the name must still lead to
  storage_facts facts;  // as it was checked
  queue_shape shape;
  lock_look lock_before;
  unsigned char* start = nullptr;
  unsigned char* header = nullptr;
};

// Opens the storage under `name`, waits for its set-up, and checks a copy of its header and of
// the index entry a store would use before it maps the storage: a storage that is no queue of this
// build is refused without being mapped. Nothing when `queue` is ready for the lock.
std::optional<attempt_result> open_checked_queue(const char* name, const send_timing& timing,
                                                 checked_queue& queue) {
  queue_storage& storage = queue.storage;
  switch (storage.open(name, queue_storage::read_write)) {
    case open_outcome::opened:
      break;
    case open_outcome::missing:
      return ended(failed(send_status::no_queue,
                          "no such queue: no receiver is running (none has created it)"));
    case open_outcome::not_ordinary:
      return ended(refused());
    case open_outcome::refused:
      return ended(refused_access(name, storage));
    case open_outcome::failed:
      return ended(system_failure(storage));
  }
  if (!storage.look(queue.held)) return ended(system_failure(storage));
  if (storage.kind() != storage_kind::ordinary_file) return ended(refused());
  storage_beginning beginning;
  if (auto waited = wait_for_setup(storage, queue.held, queue.facts, beginning, timing)) {
    return waited;
  }
  if (queue.facts.size < header_offset + header_size) return ended(refused());
  const unsigned char* copy = beginning.header();
  queue.lock_before = look_at_lock(copy);
  if (fault_before_lock(copy, queue.facts.size, queue.lock_before.condition != lock_condition::free,
                        {read_stored_entry, &storage}, queue.shape) ||
      queue.lock_before.condition == lock_condition::unknown_kind ||
      !receive_condition_is_known(copy)) {
    return ended(refused());
  }
  queue.start = storage.map(queue.facts.size);
  if (queue.start == nullptr) return ended(system_failure(storage));
  storage.guard_mapping();
  queue.header = queue.start + header_offset;
  if (!takes_control_messages(queue.shape.max_size)) {
    return ended(too_small_for(queue.shape.max_size, sizeof(control_message)));
  }
  if (queue.lock_before.condition == lock_condition::not_recoverable) {
    return ended(dead_lock_holder());
  }
  // The name may have come to lead to a new queue since the storage was opened: what was checked
  // is then not the receiver's queue.
  return unless_still_named(storage, queue.held);
}

// What a look under the lock found: the message stored (or a failure), the queue full, or the
// lock held by another for the whole wait.
enum class look_outcome { ended, full, lock_held };

// The watches of a sender that looks at the queue again and again.
struct looks_so_far {
  hold_watch lock_watch, wake_up_watch;
  // The lock's word at the watch's last look: a word that changes is a lock in use.
  std::uint32_t watched_word = 0;
};

// Takes the lock, stores the message or finds the queue full, releases the lock and wakes a
// receiver that the header counts as waiting beside a stored message. A lock held for the whole
// wait is looked at as the rule for its kind says: a robust lock's holder is alive while its thread
// exists, and the system reports its death; others are judged by the hold watch.
look_outcome look_under_lock(checked_queue& queue, const control_message& message,
                             const send_timing& timing, looks_so_far& looks,
                             attempt_result& result) {
  queue_lock lock(queue.header);
  switch (lock.take(lock_wait)) {
    case lock_outcome::dead_holder:
      result = ended(dead_lock_holder());
      return look_outcome::ended;
    case lock_outcome::held: {
      const lock_look now = look_at_lock(queue.header);
      if (!judged_by_hold_watch(now.condition, now.robust) || now.word != looks.watched_word) {
        looks.lock_watch.found_free();
      }
      looks.watched_word = now.word;
      if (judged_by_hold_watch(now.condition, now.robust) &&
          looks.lock_watch.held_too_long(timing.now())) {
        result = ended(dead_lock_holder());
        return look_outcome::ended;
      }
      return look_outcome::lock_held;
    }
    case lock_outcome::taken:
      break;
  }
  looks.lock_watch.found_free();
  receivers_seen seen;
  const bool sparse = queue.facts.allocated < queue.facts.size;
  const store_outcome stored = store_message(queue.storage, queue.start, queue.facts.size,
                                             queue.shape, sparse, message, seen);
  lock.release();
  switch (stored) {
    case store_outcome::stored:
      if (queue.storage.lost()) return result = ended(shrank()), look_outcome::ended;
      if (seen.need_wake_up()) wake_receiver(queue.header, true);
      result = ended({});
      return look_outcome::ended;
    case store_outcome::full:
      if (seen.need_wake_up()) wake_receiver(queue.header, false);
      return look_outcome::full;
    case store_outcome::shrank:
      result = ended(shrank());
      break;
    case store_outcome::damaged:
      result = ended(refused());
      break;
    case store_outcome::no_room:
      result = ended(failed(send_status::queue_failure,
                            "the shared memory is full: the queue's storage has no room for its "
                            "messages"));
      break;
    case store_outcome::failed:
      result = ended(system_failure(queue.storage));
      break;
  }
  return look_outcome::ended;
}

// Sends into the queue that the name leads to now, looking again while it is full. A full queue is
// never waited on through its condition: a sender killed while it waits there stays counted, its
// wake-ups go to nobody, and on Windows the next notify waits for it. Senders that find it full
// join a line instead, of locks that the system releases when a process dies, and only the line's
// head looks at the queue: they store in the order they started. `line` is the line this sender
// joined, kept from a queue replaced until it has joined the line of the queue that replaced it.
attempt_result send_to_named_queue(const char* name, const control_message& message,
                                   const send_timing& timing, std::unique_ptr<waiting_line>& line) {
  checked_queue queue;
  if (auto opened = open_checked_queue(name, timing, queue)) return *opened;
  const auto join_line = [&] {
    line = std::make_unique<waiting_line>(name, queue.held.device, queue.held.file,
                                          program_start_time());
  };
  if (line) {
    join_line();
    line->wait_for_turn();
    if (auto moved = unless_still_named(queue.storage, queue.held)) return *moved;
  }
  looks_so_far looks;
  looks.watched_word = queue.lock_before.word;
  look_pauses pause(timing);
  for (;;) {
    if (!receive_wake_up_pending(queue.header)) {
      looks.wake_up_watch.found_free();
      attempt_result result = replaced();
      switch (look_under_lock(queue, message, timing, looks, result)) {
        case look_outcome::ended:
          return result;
        case look_outcome::lock_held:
          if (auto moved = unless_still_named(queue.storage, queue.held)) return *moved;
          continue;
        case look_outcome::full:
          if (!line) join_line();
          // What the looks before a wait in the line saw says nothing of the queue after it.
          if (line->wait_for_turn()) {
            looks.lock_watch.found_free();
            looks.wake_up_watch.found_free();
          }
          if (auto moved = unless_still_named(queue.storage, queue.held)) return *moved;
          continue;
      }
    }
    if (looks.wake_up_watch.held_too_long(timing.now())) {
      return ended(failed(send_status::queue_failure,
                          "the queue's receiver seems to have died while it waited: the "
                          "receiver must make a new queue"));
    }
    pause.sleep();
    if (auto moved = unless_still_named(queue.storage, queue.held)) return *moved;
  }
}

}  // namespace

const send_timing system_timing = {
    [] { return std::chrono::steady_clock::now(); },
    [](milliseconds length) { std::this_thread::sleep_for(length); },
};

send_result send_to_queue(const char* queue_name, const control_message& message,
                          const send_timing& timing) {
  // The line is left once the sender stored or joined the next queue's line, so that a line moves
  // to a queue that replaced its own in its order.
  std::unique_ptr<waiting_line> line;
  for (int start = 1;; ++start) {
    attempt_result tried = send_to_named_queue(queue_name, message, timing, line);
    if (tried.how == attempt::ended) {
      // Those behind a sender that failed would fail alike: they stop waiting in order.
      if (line && tried.result.status != send_status::stored) line->give_up();
      return tried.result;
    }
    if (start == most_starts) {
      if (line) line->give_up();
      return failed(send_status::queue_failure,
                    "the queue was replaced again and again while this sender opened it");
    }
  }
}

send_result send_control_message(const control_message& message) {
  return send_to_queue(control_queue_name, message, system_timing);
}
