#include "channel/known_layouts.h"

#include <limits>

#ifndef _WIN32
#include <pthread.h>
#endif

namespace {

using namespace queue_layout;

// The table's row for this build names its maker and the sender that fits it; the numbers come
// from the checked positions, so that a test can hold the row's numbers to them.
#if defined(_WIN32)
constexpr const known_layout& listed_layout = word_size == 8 ? spin_x86_64_layout : spin_x86_layout;
#else
constexpr const known_layout& listed_layout =
    word_size == 8 ? linux_x86_64_layout : linux_i386_layout;
#endif

}  // namespace

const known_layout this_build_layout = {
    listed_layout.maker,
    listed_layout.advice,
    listed_layout.lock,
    word_size,
    header_offset,
    header_size,
    field::index,
    field::capacity,
    field::max_size,
    field::count,
    field::lock,
    field::first,
    message_data,
    message_alignment,
#if defined(_WIN32)
    0,
    0,
    0,
#else
    offsetof(pthread_mutex_t, __data.__lock),
    offsetof(pthread_mutex_t, __data.__owner),
    offsetof(pthread_mutex_t, __data.__kind),
#endif
};

std::uint64_t index_offset(const known_layout& layout) {
  return layout.header_offset + round_up(layout.header_size, layout.word_size);
}

std::optional<std::uint64_t> storage_size(const known_layout& layout, std::uint64_t capacity,
                                          std::uint64_t max_size) {
  const std::uint64_t largest = layout.word_size == 8 ? std::numeric_limits<std::uint64_t>::max()
                                                      : std::numeric_limits<std::uint32_t>::max();
  // Each part is measured against what is left before it is added, so nothing overflows.
  std::uint64_t left = largest - index_offset(layout);
  if (capacity > left / layout.word_size) return std::nullopt;
  const std::uint64_t index_size = (capacity * layout.word_size + layout.message_alignment - 1) /
                                   layout.message_alignment * layout.message_alignment;
  if (index_size > left) return std::nullopt;
  left -= index_size;
  const std::uint64_t slot_overhead = layout.message_header_size + layout.message_alignment;
  if (left < slot_overhead || max_size > left - slot_overhead) return std::nullopt;
  const std::uint64_t slot_size = (max_size + layout.message_alignment - 1) /
                                      layout.message_alignment * layout.message_alignment +
                                  layout.message_header_size;
  if (capacity != 0 && slot_size > left / capacity) return std::nullopt;
  return index_offset(layout) + index_size + capacity * slot_size;
}
