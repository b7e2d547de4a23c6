#include "tools/inspect_queue.h"

#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "channel/hold_watch.h"
#include "channel/known_layouts.h"
#include "channel/library_types.h"
#include "channel/lock_words.h"
#include "channel/message.h"
#include "channel/queue_lock.h"
#include "channel/queue_shape.h"
#include "channel/queue_storage.h"
#include "channel/receive_wake_up.h"
#include "channel/setup_state.h"
#include "channel/storage_owner.h"
#include "channel/thread_state.h"
#include "tools/storage_holders.h"
#include "tools/thread_lookup.h"

namespace {

const std::string setup_wait = std::to_string(longest_setup.count()) + " s";

// The storage as the inspection reads it: opened to read only, as large as it was when opened.
struct queue_file {
  queue_storage storage;
  std::uint64_t size_at_open = 0;

  std::uint64_t size() const { return size_at_open; }
  const char* path() const { return storage.path(); }
  // Reads exactly `length` bytes at `offset`; false when they are not all there.
  bool read(std::uint64_t offset, void* into, std::size_t length) const {
    return const_cast<queue_storage&>(storage).read_at(offset, into, length);
  }
};

const std::string new_queue = "the receiver must make a new queue";
const std::string damaged = "the storage is damaged: " + new_queue;
// A storage that no known layout places: nothing tells other settings from damage.
const std::string laid_out_otherwise =
    "laid out otherwise: another library version or other library settings, or damaged: " +
    new_queue;

struct verdict {
  int status;
  std::string text;
};

verdict stores() { return {0, "a sender of this build would store into it"}; }

verdict refuses(const std::string& why) {
  return {3, "a sender of this build would refuse it: " + why};
}

verdict waits_for_setup() {
  return {3, "a sender of this build would wait for the set-up to end (up to " + setup_wait +
                 ") and has stored nothing yet"};
}

void say(std::FILE* out, const std::string& line) {
  std::fputs(line.c_str(), out);
  std::fputc('\n', out);
}

std::string number(std::uint64_t value) { return std::to_string(value); }

// "1 message", "2 messages".
std::string count_of(std::uint64_t count, const char* thing) {
  return number(count) + " " + thing + (count == 1 ? "" : "s");
}

// An unsigned number of `width` bytes (4 or 8) at `offset`, in this machine's byte order, which
// is that of every known layout; nothing past the file's end.
std::optional<std::uint64_t> read_unsigned(const queue_file& file, std::uint64_t offset,
                                           std::size_t width) {
  unsigned char bytes[8];
  if (!file.read(offset, bytes, width)) return std::nullopt;
  if (width == 4) {
    std::uint32_t value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
  }
  std::uint64_t value;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

// Whether the sender's own look without the lock takes the storage for a queue of this build.
bool passes_the_senders_check(const queue_file& file) {
  unsigned char copy[queue_layout::header_size];
  if (file.size() < queue_layout::header_offset + sizeof copy ||
      !file.read(queue_layout::header_offset, copy, sizeof copy)) {
    return false;
  }
  const entry_reader read_entry = {read_stored_entry, const_cast<queue_storage*>(&file.storage)};
  queue_shape shape;
  return fault_before_lock(copy, file.size(), look_at_lock(copy).condition != lock_condition::free,
                           read_entry, shape) == nullptr;
}

// The header's fields as a layout places them.
struct header_fields {
  std::uint64_t index;  // the index pointer's stored offset, counted from the pointer itself
  std::uint64_t capacity, max_size, count;
};

std::optional<header_fields> read_header(const queue_file& file, const known_layout& layout) {
  if (file.size() < layout.header_offset + layout.header_size) return std::nullopt;
  const auto field = [&](std::size_t offset) {
    return read_unsigned(file, layout.header_offset + offset, layout.word_size);
  };
  const auto index = field(layout.index_field), capacity = field(layout.capacity_field),
             max_size = field(layout.max_size_field), count = field(layout.count_field);
  if (!index || !capacity || !max_size || !count) return std::nullopt;
  return header_fields{*index, *capacity, *max_size, *count};
}

// Whether the storage is as large as the layout makes a queue of the shape its header states,
// and its index pointer points where the layout puts the index.
bool matches(const queue_file& file, const known_layout& layout, const header_fields& header) {
  const auto size = storage_size(layout, header.capacity, header.max_size);
  return header.capacity != 0 && size && *size == file.size() &&
         header.index == index_offset(layout) - layout.header_offset - layout.index_field;
}

verdict not_a_queue(std::FILE* out, const std::string& what) {
  say(out, "storage: " + what + ", not a queue");
  return refuses(what +
                 " lies under the queue's name: remove it, and let the receiver make the"
                 " queue");
}

// Says how far the storage's set-up went; a verdict unless it is done.
std::optional<verdict> look_at_setup(std::FILE* out, const queue_file& file) {
  std::uint32_t word = 0;
  const bool word_read = file.size() >= sizeof word && file.read(0, &word, sizeof word);
  if (file.size() >= sizeof word && !word_read) {
    say(out, "set-up: unknown: the set-up word cannot be read");
    return refuses(damaged);
  }
  switch (read_setup_state(file.size(), word)) {
    case setup_look::not_begun:
      say(out, file.size() == 0
                   ? "set-up: not begun: the file is empty, so its creator has not sized it yet"
                   : "set-up: not begun (word 0): its creator has sized it but not started");
      return waits_for_setup();
    case setup_look::under_way:
      say(out, "set-up: under way (word 1)");
      return waits_for_setup();
    case setup_look::done:
      say(out, "set-up: done");
      return std::nullopt;
    case setup_look::failed:
      say(out, file.size() == 1
                   ? "set-up: failed: a file of 1 byte is how the library marks a failed creation"
                   : "set-up: failed (word 3)");
      return refuses("its set-up failed: " + new_queue);
    case setup_look::damaged:
      break;
  }
  if (file.size() < sizeof word) {
    say(out, "set-up: unknown: a file of " + number(file.size()) +
                 " bytes cannot hold the set-up word, and a creator never leaves one");
  } else {
    say(out, "set-up: unknown (word " + number(word) + "): the library writes only 0 to 3");
  }
  return refuses(damaged);
}

void describe_contents(std::FILE* out, const header_fields& header, bool own) {
  say(out, "capacity: " + count_of(header.capacity, "message"));
  say(out,
      "maximum message size: " + count_of(header.max_size, "byte") +
          (!takes_control_messages(header.max_size) ? ", below the 8 bytes of a message" : ""));
  say(out, "messages stored: " + number(header.count) +
               (header.count >= header.capacity && own ? ", full: a sender waits for room" : ""));
}

// Looks at something that a live process holds for microseconds (a plain lock, a pending
// wake-up) as a sender does while it waits: true when it is held at five looks or more, over
// 2 s or more, so that a sender would take its holder for dead.
bool held_at_every_look(const std::function<bool()>& held_now) {
  hold_watch watch;
  for (int look = 0; look < 8; ++look) {
    if (!held_now()) return false;
    if (watch.held_too_long(std::chrono::steady_clock::now())) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(520));
  }
  return true;
}

verdict dead_holder() { return refuses("its lock's holder seems to have died: " + new_queue); }

// Says whether the queue's lock is held, and by whom where the system says; a refusal when its
// holder no longer exists. Reads the lock without taking it.
std::optional<verdict> describe_lock(std::FILE* out, const queue_file& file,
                                     const known_layout& layout) {
  const std::uint64_t mutex = layout.header_offset + layout.mutex_field;
  if (layout.lock == lock_kind::spin_word) {
    const auto word = read_unsigned(file, mutex, 4);
    switch (word ? read_spin_word(static_cast<std::uint32_t>(*word))
                 : lock_condition::unknown_kind) {
      case lock_condition::free:
        say(out, "lock: free");
        return std::nullopt;
      case lock_condition::held:
        if (held_at_every_look([&] { return read_unsigned(file, mutex, 4) != 0u; })) {
          say(out,
              "lock: held at every look for 2 s (a spin word, which names no holder): its holder"
              " seems to have died");
          return dead_holder();
        }
        say(out,
            "lock: held for a moment (a spin word, which names no holder): a sender waits for"
            " it");
        return std::nullopt;
      default:
        say(out,
            "lock: word " + (word ? number(*word) : "missing") + ", neither free (0) nor held (1)");
        return refuses(damaged);
    }
  }
  const auto futex = read_unsigned(file, mutex + layout.mutex_lock_word, 4);
  const auto owner = read_unsigned(file, mutex + layout.mutex_owner, 4);
  const auto kind = read_unsigned(file, mutex + layout.mutex_kind, 4);
  if (!futex || !owner || !kind) {
    say(out, "lock: cannot be read");
    return refuses(damaged);
  }
  const mutex_words words{static_cast<std::uint32_t>(*futex), static_cast<std::uint32_t>(*owner),
                          static_cast<std::uint32_t>(*kind)};
  const bool robust = mutex_is_robust(words);
  const auto unchanged = [&] {
    return read_unsigned(file, mutex + layout.mutex_lock_word, 4) == *futex;
  };
  switch (read_mutex_words(words, thread_exists)) {
    case lock_condition::free:
      say(out, "lock: free");
      return std::nullopt;
    case lock_condition::unknown_kind:
      say(out, "lock: kind " + number(words.kind) + ", word " + number(words.word) +
                   ": not a lock this build's library makes");
      return refuses(damaged);
    case lock_condition::not_recoverable:
      say(out, "lock: not recoverable: a holder died with it, and every later lock fails");
      return refuses("its lock is not recoverable: " + new_queue);
    case lock_condition::holder_died:
      say(out, "lock: held by thread " + number(mutex_holder(words)) +
                   ", which no longer exists: it died holding the lock, as the robust mutex"
                   " records");
      return refuses("its lock's holder, thread " + number(mutex_holder(words)) +
                     ", no longer exists: " + new_queue);
    case lock_condition::held_by_no_thread: {
      const std::uint64_t thread = mutex_holder(words);
      if (held_at_every_look(unchanged)) {
        say(out, "lock: held in the name of thread " + number(thread) +
                     ", which does not exist, unchanged at every look for 2 s: a sender takes"
                     " its holder for dead");
        return dead_holder();
      }
      say(out, "lock: held in the name of thread " + number(thread) +
                   ", which does not exist, for a moment: a sender waits for it");
      return std::nullopt;
    }
    case lock_condition::held:
      break;
  }
  const std::uint64_t named = mutex_holder(words);
  std::string holder = "a thread the mutex does not name";
  if (named != 0) {
    const auto thread = look_up_thread(static_cast<long>(named));
    if (!robust && thread && !thread->exists) {
      say(out, "lock: held by thread " + number(named) + ", which no longer exists");
      return refuses("its lock is held by thread " + number(named) +
                     ", which no longer exists: " + new_queue);
    }
    holder = thread ? "thread " + number(named) + " of process " +
                          std::to_string(thread->process_id) + " (" + thread->process_name + ")"
                    : "thread " + number(named) + ", which the system does not look up here";
  }
  // A plain lock names no dead holder: a sender takes one held for long for dead.
  if (!robust && held_at_every_look(unchanged)) {
    say(out, "lock: held by " + holder +
                 " at every look for 2 s, and a plain lock names no dead"
                 " holder: a sender takes its holder for dead");
    return dead_holder();
  }
  say(out, "lock: held by " + holder + ": a sender waits for it");
  return std::nullopt;
}

// Says whether a wake-up given to the receivers is left pending, as a receiver that died while it
// waited leaves one where the library emulates its conditions (Windows); a refusal when it stays
// so as long as a sender waits for it.
std::optional<verdict> look_at_wake_up(std::FILE* out, const queue_file& file) {
  const auto pending = [&file] {
    unsigned char header[queue_layout::header_size];
    return file.read(queue_layout::header_offset, header, sizeof header) &&
           receive_wake_up_pending(header);
  };
  if (!pending()) return std::nullopt;
  if (!held_at_every_look(pending)) {
    say(out, "wake-up: one was pending for a moment, and a receiver took it");
    return std::nullopt;
  }
  say(out,
      "wake-up: pending at every look for 2 s: the receiver seems to have died while it"
      " waited");
  return refuses("its receiver seems to have died while it waited: " + new_queue);
}

// Says so when the header counts a receiver waiting in receive beside stored messages at two looks
// a tenth of a second apart: a sender that stored them died between its release of the lock and
// its wake-up, and the next sender that takes the lock wakes it.
void look_for_missed_wake_up(std::FILE* out, const queue_file& file) {
  const auto stored_beside_waiting = [&file]() -> std::uint64_t {
    const auto count = read_unsigned(file, queue_layout::header_offset + queue_layout::field::count,
                                     queue_layout::word_size);
    const auto blocked =
        read_unsigned(file, queue_layout::header_offset + queue_layout::field::blocked_receivers,
                      queue_layout::word_size);
    return count && blocked && *blocked != 0 ? *count : 0;
  };
  if (stored_beside_waiting() == 0) return;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::uint64_t stored = stored_beside_waiting();
  if (stored == 0) return;
  say(out, "a receiver waits beside " + count_of(stored, "stored message") +
               ": a wake-up was missed; the next sender wakes it");
}

// Says whose layout the storage has, with its contents and lock where the layout is known.
verdict look_at_layout(std::FILE* out, const queue_file& file) {
  const known_layout* own = &this_build_layout;
  if (passes_the_senders_check(file)) {
    if (!own) {
      say(out, "layout: this build's queue");
      return stores();
    }
    say(out, std::string("layout: this build's queue, as ") + own->maker + " lays one out");
    const auto header = read_header(file, *own);
    if (!header) return refuses(damaged);
    describe_contents(out, *header, true);
    auto lock = describe_lock(out, file, *own);
    if (!lock) lock = look_at_wake_up(out, file);
    if (!lock) look_for_missed_wake_up(out, file);
    if (!takes_control_messages(header->max_size)) {
      return refuses("its maximum message size, " + count_of(header->max_size, "byte") +
                     ", is below the 8 bytes of a message: the receiver must make a queue"
                     " of at least 8");
    }
    return lock ? *lock : stores();
  }
  for (const known_layout* layout : known_layouts) {
    // The table lists this build's layout too, which the sender's own look has judged.
    if (layout->lock == own->lock && layout->word_size == own->word_size) continue;
    const auto header = read_header(file, *layout);
    if (!header || !matches(file, *layout, *header)) continue;
    say(out, std::string("layout: not this build's queue: laid out by ") + layout->maker +
                 " with the library's default settings: " + layout->advice);
    describe_contents(out, *header, false);
    describe_lock(out, file, *layout);
    return refuses(std::string("it is laid out by ") + layout->maker + ": " + layout->advice);
  }
  say(out, "layout: matches no known queue layout");
  if (const auto header = own ? read_header(file, *own) : std::nullopt) {
    say(out, "header, read as this build lays it out: capacity " + number(header->capacity) +
                 ", maximum message size " + number(header->max_size) + ", messages stored " +
                 number(header->count));
    const auto size = storage_size(*own, header->capacity, header->max_size);
    if (!size || header->capacity == 0) {
      say(out, "a queue of that shape cannot exist");
      return refuses(damaged);
    } else if (*size != file.size()) {
      say(out,
          "a queue of that shape takes " + number(*size) + " bytes, not " + number(file.size()));
    } else {
      say(out,
          "its size fits that shape: a count, the first message's position or the index is"
          " out of place");
      return refuses(damaged);
    }
  }
  return refuses("it is " + laid_out_otherwise);
}

// What a sender that may open the storage would make of it, said one fact a line.
verdict look_at_queue(std::FILE* out, const queue_file& file) {
  say(out, std::string("queue \"") + control_queue_name + "\": " + file.path());
  switch (file.storage.kind()) {
    case storage_kind::none:
      say(out, "storage: none: no receiver has made the queue");
      return {2, "there is no queue: a sender of this build would end with status 2"};
    case storage_kind::fifo:
      return not_a_queue(out, "a FIFO");
    case storage_kind::folder:
      return not_a_queue(out, "a folder");
    case storage_kind::device:
      return not_a_queue(out, "a device");
    case storage_kind::link:
      return not_a_queue(out, "a symbolic link");
    case storage_kind::other:
      return not_a_queue(out, "something neither a file, a FIFO, a folder nor a device");
    case storage_kind::ordinary_file:
      break;
  }
  say(out, "storage: an ordinary file of " + number(file.size()) + " bytes");
  const storage_holders holders = find_storage_holders(file.path());
  say(out, describe_holders(holders));
  if (const auto setup = look_at_setup(out, file)) return *setup;
  verdict result = look_at_layout(out, file);
  if (result.status == 0 && holders == storage_holders::none) {
    result.text += ", " + nobody_holds_warning();
  }
  return result;
}

// Whether this user may open the storage as a sender does, to read and write (the inspection
// itself reads only); when the system refuses, the refusal in the sender's words, which name the
// queue's owner. The storage is closed again at once.
std::optional<verdict> look_at_write_access(std::FILE* out) {
  queue_storage writable;
  if (writable.open(control_queue_name, queue_storage::read_write) != open_outcome::refused) {
    return std::nullopt;
  }
  char text[200], reason[512];
  describe_system_error(writable.error(), text, sizeof text);
  const std::string why = refused_send_reason(control_queue_name, text, reason, sizeof reason);
  say(out, "access: this user may read it but not write it, as a sender opens it: " + why);
  return refuses(why);
}

verdict inspect(std::FILE* out, const queue_file& file) {
  verdict result = look_at_queue(out, file);
  // A sender refused its open goes no further, whatever the storage holds.
  if (file.storage.kind() == storage_kind::ordinary_file) {
    if (const auto refused = look_at_write_access(out)) result = *refused;
  }
  return result;
}

}  // namespace

// Opens the queue's storage to read only and looks at it; a verdict when that fails.
std::optional<verdict> open_storage(queue_file& file) {
  const open_outcome opened = file.storage.open(control_queue_name, queue_storage::read_only);
  storage_facts facts;
  if (opened == open_outcome::opened && file.storage.look(facts)) {
    file.size_at_open = facts.size;
    return std::nullopt;
  }
  if (opened == open_outcome::missing || opened == open_outcome::not_ordinary) return std::nullopt;
  char reason[200];
  return verdict{3, std::string("cannot tell what a sender of this build would do: ") +
                        file.storage.path() + ": " +
                        describe_system_error(file.storage.error(), reason, sizeof reason)};
}

int inspect_queue(std::FILE* out) {
  verdict result;
  try {
    queue_file file;
    const auto failed = open_storage(file);
    result = failed ? *failed : inspect(out, file);
  } catch (const std::exception& failure) {
    result = {3,
              std::string("cannot tell what a sender of this build would do: ") + failure.what()};
  }
  say(out, "verdict: " + result.text);
  std::fflush(out);
  return result.status;
}
