#include "channel/control_channel.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>

#include "channel/queue_header.h"
#include "channel/queue_layout.h"
#include "channel/queue_lock.h"
#include "channel/queue_storage.h"
#include "channel/queue_store.h"
#include "channel/send_timing.h"
#include "channel/storage_owner.h"
#include "channel/waiting_line.h"

namespace {

using namespace queue_layout;
using std::chrono::milliseconds;

// How long one try to take the lock waits for its holder before the sender looks around again.
constexpr milliseconds lock_wait(50);

// How often a queue replaced under the sender is started over before the sender gives up.
constexpr int most_starts = 8;

constexpr char refused_layout[] =
    "not a queue of this build: word size or library version differ, or its storage is "
    "damaged; control_listen --inspect tells which";

// The one text formed for a reason, which lives until the next send.
char formed_reason[320];

// Forms the reason of `result` in formed_reason from its parts, without the C library's
// formatting, which would cost a failing sender more than all its other work.
class reason_text {
 public:
  explicit reason_text(send_result& result) {
    formed_reason[0] = 0;
    result.reason = formed_reason;
  }
  reason_text& operator<<(const char* text) {
    const std::size_t room = sizeof formed_reason - 1 - used_;
    const std::size_t length = std::min(std::strlen(text), room);
    std::memcpy(formed_reason + used_, text, length);
    used_ += length;
    formed_reason[used_] = 0;
    return *this;
  }
  reason_text& operator<<(std::uint64_t number) {
    char digits[24];
    *std::to_chars(digits, digits + sizeof digits - 1, number).ptr = 0;
    return *this << digits;
  }

 private:
  std::size_t used_ = 0;
};

// A failure for one of the reasons written here, which live as long as the program.
send_result failed(send_status status, const char* reason) { return {status, reason}; }

// A failure for a reason that lives only as long as the caller's text.
send_result failed_for_text(send_status status, const char* text) {
  send_result result{status, ""};
  reason_text(result) << text;
  return result;
}

send_result refused() { return failed(send_status::queue_failure, refused_layout); }

send_result system_failure(const queue_storage& storage) {
  char text[200];
  return failed_for_text(send_status::queue_failure,
                         describe_system_error(storage.error(), text, sizeof text));
}

// A refused access names whose the queue is, where that is someone else.
send_result refused_access(const char* name, const queue_storage& storage) {
  char text[200], reason[sizeof formed_reason];
  describe_system_error(storage.error(), text, sizeof text);
  return failed_for_text(send_status::queue_failure,
                         refused_send_reason(name, text, reason, sizeof reason));
}

// The pauses between a sender's looks at a set-up under way or a wake-up left pending.
class pauses {
 public:
  explicit pauses(const send_timing& timing) : timing_(timing) {}
  void sleep() {
    timing_.pause(next_);
    next_ = std::min(next_ * 2, longest_look_pause);
  }

 private:
  const send_timing& timing_;
  milliseconds next_ = first_look_pause;
};

// How one try on the queue that the name led to ended.
enum class attempt { ended, replaced };

struct attempt_result {
  attempt how;
  send_result result;
};

attempt_result ended(send_result result) { return {attempt::ended, result}; }
attempt_result replaced() { return {attempt::replaced, {}}; }

// Whether the queue's name still leads to the storage held; a removed queue ends the send.
std::optional<attempt_result> unless_still_named(queue_storage& storage,
                                                 const storage_facts& held) {
  switch (storage.find_name_target(held)) {
    case name_target::same_storage:
    case name_target::unknown:
      return std::nullopt;
    case name_target::none:
      return ended(failed(send_status::no_queue,
                          "the queue was removed while this sender waited: no receiver is "
                          "running"));
    case name_target::other_storage:
      break;
  }
  return replaced();
}

// The storage's first bytes as far as the header's end: the set-up word, then the header.
struct storage_start {
  unsigned char bytes[header_offset + header_size];
  const unsigned char* header() const { return bytes + header_offset; }
};

// Waits, with the sender's own pauses, until the storage's creator has sized it and finished
// setting it up. Returns nothing once it has, with `facts` then the storage's facts and `first`
// the bytes it starts with, read once after the set-up was seen done (all of them only where the
// storage is that large); `held` are its facts as it was opened.
std::optional<attempt_result> wait_for_setup(queue_storage& storage, const storage_facts& held,
                                             storage_facts& facts, storage_start& first,
                                             const send_timing& timing) {
  std::optional<std::chrono::steady_clock::time_point> start;
  pauses pause(timing);
  for (facts = held;;) {
    std::uint32_t word = setup_not_begun;
    if (facts.size >= sizeof word) {
      const std::size_t length =
          static_cast<std::size_t>(std::min<std::uint64_t>(facts.size, sizeof first.bytes));
      if (!storage.read_at(0, first.bytes, length)) return ended(refused());
      std::memcpy(&word, first.bytes, sizeof word);
    }
    switch (read_setup_state(facts.size, word)) {
      case setup_look::done:
        return std::nullopt;
      case setup_look::failed:
        return ended(failed(send_status::queue_failure,
                            "the queue's set-up failed: the receiver must make a new queue"));
      case setup_look::damaged:
        return ended(refused());
      case setup_look::not_begun:
      case setup_look::under_way:
        break;
    }
    const auto now = timing.now();
    if (!start) {
      start = now;
    } else if (now - *start > longest_setup) {
      return ended(failed(send_status::queue_failure,
                          "the queue's set-up never finished: its receiver seems to have died "
                          "while making it"));
    }
    pause.sleep();
    if (auto moved = unless_still_named(storage, held)) return moved;
    if (!storage.look(facts)) return ended(system_failure(storage));
  }
}

// Sends into the queue that the name leads to now: opens its storage, checks it, and stores the
// message under the queue's lock, looking again while it is full or still being set up. `line`
// is the line of waiting senders that this sender joined, kept from a queue replaced until the
// sender has joined the line of the queue that replaced it.
attempt_result send_to_named_queue(const char* name, const control_message& message,
                                   const send_timing& timing, std::unique_ptr<waiting_line>& line) {
  queue_storage storage;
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
  storage_facts held;
  if (!storage.look(held)) return ended(system_failure(storage));
  if (storage.kind() != storage_kind::ordinary_file) return ended(refused());
  storage_facts facts;
  storage_start first;
  if (auto waited = wait_for_setup(storage, held, facts, first, timing)) return *waited;

  // Too small for a header: nothing of it is mapped.
  if (facts.size < header_offset + header_size) return ended(refused());
  // The header is looked at in the copy read, and the index entry read alike, so that a storage
  // that is no queue of this build is refused without being mapped.
  const unsigned char* copy = first.header();
  queue_shape shape;
  if (examine_without_lock(copy, facts.size, lock_is_held(copy), {read_stored_entry, &storage},
                           shape)) {
    return ended(refused());
  }
  unsigned char* start = storage.map(facts.size);
  if (start == nullptr) return ended(system_failure(storage));
  storage.guard_mapping();
  unsigned char* header = start + header_offset;
  queue_lock lock(header, copy);
  if (!takes_control_messages(shape.max_size)) {
    send_result result;
    result.status = send_status::queue_failure;
    reason_text(result) << "the queue takes messages of at most " << shape.max_size
                        << " bytes; a control message needs " << sizeof message;
    return ended(result);
  }
  if (lock.state() == lock_state::dead_holder) {
    return ended(failed(send_status::queue_failure, dead_lock_holder_reason));
  }
  if (lock.state() != lock_state::usable) return ended(refused());
  const bool sparse = facts.allocated < facts.size;
  // The name may have come to lead to a new queue since the storage was opened: what was checked
  // is then not the receiver's queue.
  if (auto moved = unless_still_named(storage, held)) return *moved;

  // A full queue is never waited on through its condition: a sender killed while it waits there
  // stays counted, its wake-ups go to nobody, and on Windows the next notify waits for it.
  // Senders that find it full join a line instead, of locks that the system releases when a
  // process dies, and only the line's head looks at the queue: they store in the order they
  // started, and nobody is left behind at any moment outside the store itself.
  hold_watch lock_watch, wake_up_watch;
  pauses pause(timing);
  // One that waited in the line of a queue that this one replaced keeps its place: it joins this
  // queue's line at once and waits for its turn before it stores.
  const auto join_line = [&] {
    line = std::make_unique<waiting_line>(name, held.device, held.file, program_start_time());
  };
  if (line) {
    join_line();
    line->wait_for_turn();
    if (auto moved = unless_still_named(storage, held)) return *moved;
  }
  for (;;) {
    const bool wake_up_pending = receive_wake_up_pending(header);
    if (!wake_up_pending) {
      wake_up_watch.found_free();
    } else if (wake_up_watch.held_too_long(timing.now())) {
      return ended(failed(send_status::queue_failure,
                          "the queue's receiver seems to have died while it waited: the "
                          "receiver must make a new queue"));
    }
    if (!wake_up_pending) {
      switch (lock.take(lock_wait)) {
        case lock_outcome::dead_holder:
          return ended(failed(send_status::queue_failure, dead_lock_holder_reason));
        case lock_outcome::held:
          // A robust lock's holder is alive until the system says otherwise.
          if (!lock.reports_dead_holders() && lock_watch.held_too_long(timing.now())) {
            return ended(failed(send_status::queue_failure, dead_lock_holder_reason));
          }
          if (auto moved = unless_still_named(storage, held)) return *moved;
          continue;
        case lock_outcome::taken:
          break;
      }
      lock_watch.found_free();
      std::size_t blocked_receivers = 0;
      const store_outcome stored =
          store_message(storage, start, shape, sparse, message, blocked_receivers);
      lock.release();
      switch (stored) {
        case store_outcome::stored:
          if (storage.lost()) {
            return ended(failed(send_status::queue_failure,
                                "the queue's storage shrank or vanished while this sender "
                                "stored into it: the receiver must make a new queue"));
          }
          if (blocked_receivers != 0) wake_receiver(header);
          return ended({});
        case store_outcome::full:
          if (!line) join_line();
          // What the looks before a wait in the line saw says nothing of the queue after it.
          if (line->wait_for_turn()) {
            lock_watch.found_free();
            wake_up_watch.found_free();
          }
          if (auto moved = unless_still_named(storage, held)) return *moved;
          continue;
        case store_outcome::damaged:
          return ended(refused());
        case store_outcome::no_room:
          return ended(failed(send_status::queue_failure,
                              "the shared memory is full: the queue's storage has no room for "
                              "its messages"));
        case store_outcome::failed:
          return ended(system_failure(storage));
      }
    }
    pause.sleep();
    if (auto moved = unless_still_named(storage, held)) return *moved;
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
