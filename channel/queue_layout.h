#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "channel/queue_header.h"

// How a queue's lock is made: a process-shared pthread mutex on Linux, the library's spin word
// where it emulates its locks (Windows, or a build with
// BOOST_INTERPROCESS_FORCE_GENERIC_EMULATION).
enum class lock_kind { pthread_mutex, spin_word };

// Where a process of one system and word size puts the parts of a queue of the library (the same
// in Boost 1.74 and 1.81) made with the library's default settings: the set-up word, then the
// header from `header_offset`, the index of message pointers, and the message slots. Field
// offsets count from the header; pointers, sizes and counts are all `word_size` bytes.
struct known_layout {
  const char* maker;   // who lays a queue out so
  const char* advice;  // the sender build that fits such a queue
  lock_kind lock;
  std::size_t word_size;
  std::size_t header_offset;
  std::size_t header_size;
  std::size_t index_field, capacity_field, max_size_field, count_field, mutex_field;
  std::size_t first_message_field;
  std::size_t message_header_size, message_alignment;
  // Within a pthread mutex (glibc): the futex word, the holder's thread id and the mutex's kind.
  std::size_t mutex_lock_word, mutex_owner, mutex_kind;
};

// A Linux receiver of the library's generic emulation lays its queue out as Windows does, but that
// a 32-bit one starts the header at 4 rather than 8, as i386 aligns 8-byte words to 4.
#ifdef _WIN32
#define CONTROL_SENDER_SPIN_MAKER(bits) "a " bits " Windows process"
#define CONTROL_SENDER_SPIN_ADVICE(bits, zip) \
  "use the " bits " control_sender.exe (the " zip " zip)"
#else
#define CONTROL_SENDER_SPIN_MAKER(bits)                  \
  "a " bits                                              \
  " process built with the library's generic emulation " \
  "(BOOST_INTERPROCESS_FORCE_GENERIC_EMULATION)"
#define CONTROL_SENDER_SPIN_ADVICE(bits, zip) "the receiver must be built without that setting"
#endif

// clang-format off
// Columns: word size; header offset and size; the fields index, capacity, max size, count,
// mutex and first message; message header size and alignment; mutex lock word, owner and kind.
// The numbers were read with offsetof and sizeof from programs built for each of these.
inline constexpr known_layout linux_x86_64_layout{
    "a 64-bit Linux process", "use the 64-bit Linux build of control_sender",
    lock_kind::pthread_mutex,
    8,   16,  192, 0,   8,   16,  24,  32,  168, 16,  8,   0,   8,   16};
inline constexpr known_layout linux_i386_layout{
    "a 32-bit Linux process", "use the 32-bit Linux build of control_sender (built with -m32)",
    lock_kind::pthread_mutex,
    4,   4,   148, 0,   4,   8,   12,  16,  136, 8,   4,   0,   8,   12};
inline constexpr known_layout spin_x86_64_layout{
    CONTROL_SENDER_SPIN_MAKER("64-bit"), CONTROL_SENDER_SPIN_ADVICE("64-bit", "windows-x86_64"),
    lock_kind::spin_word,
    8,   16,  88,  0,   8,   16,  24,  32,  64,  16,  8,   0,   0,   0};
inline constexpr known_layout spin_x86_layout{
    CONTROL_SENDER_SPIN_MAKER("32-bit"), CONTROL_SENDER_SPIN_ADVICE("32-bit", "windows-x86"),
    lock_kind::spin_word,
    4,   8,   56,  0,   4,   8,   12,  16,  44,  8,   4,   0,   0,   0};
#ifndef _WIN32
inline constexpr known_layout spin_linux_i386_layout{
    CONTROL_SENDER_SPIN_MAKER("32-bit Linux"), CONTROL_SENDER_SPIN_ADVICE("32-bit", "windows-x86"),
    lock_kind::spin_word,
    4,   4,   56,  0,   4,   8,   12,  16,  44,  8,   4,   0,   0,   0};
#endif
// clang-format on
#undef CONTROL_SENDER_SPIN_MAKER
#undef CONTROL_SENDER_SPIN_ADVICE

inline constexpr const known_layout* known_layouts[] = {
    &linux_x86_64_layout,    &linux_i386_layout, &spin_x86_64_layout, &spin_x86_layout,
#ifndef _WIN32
    &spin_linux_i386_layout,
#endif
};

// This build's own layout: the positions of channel/queue_header.h, which the build holds to the
// library's own types.
extern const known_layout this_build_layout;

// Where the layout puts the index, from the storage's start.
std::uint64_t index_offset(const known_layout& layout);

// The storage that a queue of this capacity and maximum message size takes in the layout, as the
// library's mq_hdr_t::get_mem_size gives it; nothing when it exceeds what the layout's word size
// can count. No sum overflows, whatever the numbers.
std::optional<std::uint64_t> storage_size(const known_layout& layout, std::uint64_t capacity,
                                          std::uint64_t max_size);

// How long a sender waits for a set-up to end, as the library does
// (BOOST_INTERPROCESS_MANAGED_OPEN_OR_CREATE_INITIALIZE_TIMEOUT_SEC).
inline constexpr std::chrono::seconds longest_setup(300);

// How far a storage's set-up has come, from its size and, where it holds one, its first word.
enum class setup_look {
  not_begun,  // empty, or sized with the word still 0: the creator has not begun
  under_way,
  done,
  failed,   // one byte, or the word marks it: the creator failed
  damaged,  // two or three bytes, or a word the library never writes: a creator sizes its
            // storage in one step, so no set-up leaves such a thing
};
setup_look read_setup_state(std::uint64_t size, std::uint32_t first_word);

// Whether a queue whose messages may be `max_size` bytes takes a control message.
bool takes_control_messages(std::size_t max_size);

// What a copy of a queue's header states, checked against the storage it was read from.
struct queue_shape {
  std::size_t capacity = 0, max_size = 0, count = 0, first = 0, blocked_receivers = 0;
  // Positions in the storage: the index, and the first message slot; every slot is this large.
  std::uint64_t index = 0, first_slot = 0;
  std::size_t slot_size = 0;
};

// Reads the shape out of `header`, a copy of the header_size bytes at header_offset of a storage
// of `size` bytes, and checks it as this build's queue library lays a queue out: the storage is
// exactly as large as a queue of that capacity and maximum message size, the index pointer points
// where the index lies. Returns what is out of place first, or null when nothing is. Reads only
// the copy's words before the lock and from the first position on, and no sum it forms can
// overflow, whatever the copy holds.
const char* read_queue_shape(const unsigned char* header, std::uint64_t size, queue_shape& shape);

// Reads again, from `header`, a later copy of the header of the storage that gave `checked` (a
// shape that read_queue_shape accepted), the words that a store may find changed: the count, the
// first position and the receivers waiting. False when the words that fix the queue's layout
// (its capacity, maximum message size and index pointer) are no longer those of `checked`. Reads
// only the copy's words before the lock and from the first position on.
bool read_queue_shape_again(const unsigned char* header, const queue_shape& checked,
                            queue_shape& shape);

// What is out of place in the positions of a shape that read_queue_shape accepted: the count
// beyond the capacity, or the first position not below it. Null when nothing is. Only a copy taken
// under the queue's lock can be held to this: the library stores a new first position in two
// steps, passing through the capacity.
const char* read_positions_problem(const queue_shape& shape);

// Where a store of priority 0 into a queue of `shape` that is not full puts its message: the index
// entry below the first message (the one before the first position, round the ring). Returns the
// slot's position in the storage from `entry`, that entry's stored offset, or nothing (false) when
// the entry does not point to one of the storage's slots.
bool slot_of_entry(const queue_shape& shape, std::uint64_t entry_position, std::uintptr_t entry,
                   std::uint64_t& slot);

// The position of that index entry in the storage, and the first position after the store.
std::uint64_t store_entry_position(const queue_shape& shape);
std::size_t first_after_store(const queue_shape& shape);

// Reads the index entry at a position of the storage; false when it cannot.
struct entry_reader {
  bool (*read)(void* context, std::uint64_t position, std::uintptr_t& entry);
  void* context;
};

// What a look without the lock finds out of place in a queue whose header copy is `header` and
// whose storage is `size` bytes: its shape, its positions, and the index entry that the next
// store would write through, read by `read_entry`. A first position at the capacity passes while
// the lock is held (`lock_held`): a store is then under way. Null when nothing is; `shape` then
// holds the header's shape.
const char* examine_without_lock(const unsigned char* header, std::uint64_t size, bool lock_held,
                                 const entry_reader& read_entry, queue_shape& shape);
