#pragma once

#include <cstddef>
#include <cstdint>

#ifndef _WIN32
#include <pthread.h>
#endif

// Where the queue library puts the parts of a message queue in its storage, for this build's
// system and word size: the set-up word, then the header from `header_offset`, the index of
// message pointers and the message slots. channel/queue_header_check.cc holds each position to
// the library's own types at build time, so that the sender needs none of the library's code.
// The header is only ever copied and read field by field at these positions, never used as an
// object.
namespace queue_layout {

// Counts, sizes and positions are all words; a pointer of the library stores an offset of a word.
constexpr std::size_t word_size = sizeof(std::size_t);
using size_type = std::size_t;

#ifdef _WIN32
// The library's spin word, and its emulated condition of three words.
constexpr std::size_t lock_size = 4, condition_size = 12;
#else
constexpr std::size_t lock_size = sizeof(pthread_mutex_t), condition_size = sizeof(pthread_cond_t);
#endif

constexpr std::size_t round_up(std::size_t size, std::size_t alignment) {
  return (size + alignment - 1) / alignment * alignment;
}

// The set-up word, as the library rounds it on each system and word size.
#if defined(_WIN32)
constexpr std::size_t header_offset = word_size == 8 ? 16 : 8;
#else
constexpr std::size_t header_offset = word_size == 8 ? 16 : 4;
#endif

namespace field {
constexpr std::size_t index = 0;
constexpr std::size_t capacity = word_size;
constexpr std::size_t max_size = 2 * word_size;
constexpr std::size_t count = 3 * word_size;
constexpr std::size_t lock = 4 * word_size;
constexpr std::size_t receive_condition = lock + lock_size;
constexpr std::size_t send_condition = receive_condition + condition_size;
constexpr std::size_t first = round_up(send_condition + condition_size, word_size);
constexpr std::size_t blocked_senders = first + word_size;
constexpr std::size_t blocked_receivers = first + 2 * word_size;
// Within a message slot: its length, its priority, then its bytes.
constexpr std::size_t message_length = 0;
constexpr std::size_t message_priority = word_size;
}  // namespace field

// The header as the library rounds it, the index following it.
constexpr std::size_t header_size = round_up(field::blocked_receivers + word_size, word_size);
constexpr std::size_t index_entry_size = word_size;
// A message slot's own header, and the alignment of every slot.
constexpr std::size_t message_data = 2 * word_size;
constexpr std::size_t message_alignment = word_size;

// The values of the set-up word.
enum setup_state : std::uint32_t {
  setup_not_begun = 0,
  setup_under_way = 1,
  setup_done = 2,
  setup_failed = 3,
};

}  // namespace queue_layout
