#pragma once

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
