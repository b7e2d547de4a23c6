/*
 * Answers size questions from the table of queue layouts: one function picks the row matching the
 * compiler's target macros, the others work out from any given row where the index starts and how
 * many bytes a whole queue takes. The row supplies the word size, so a 64-bit program can also
 * size a 32-bit queue.
 */
#include "tools/known_layouts.h"

#include <limits>

namespace {

constexpr std::uint64_t round_up(std::uint64_t size, std::uint64_t alignment) {
  return (size + alignment - 1) / alignment * alignment;
}

}  // namespace

const known_layout* this_build_layout() {
#if defined(_WIN64) && defined(__x86_64__)
  return &windows_x86_64_layout;
#elif defined(_WIN32) && defined(__i386__)
  return &windows_x86_layout;
#elif defined(__linux__) && defined(__x86_64__) && defined(__LP64__)
  // __LP64__ keeps out x32 builds, which define __x86_64__ but have 4-byte pointers.
  return &linux_x86_64_layout;
#elif defined(__linux__) && defined(__i386__)
  return &linux_i386_layout;
#else
  return nullptr;
#endif
}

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
  const std::uint64_t index_size = round_up(capacity * layout.word_size, layout.message_alignment);
  if (index_size > left) return std::nullopt;
  left -= index_size;
  // Rounding max_size up adds less than one alignment, so reserving a whole one keeps slot_size
  // from wrapping.
  const std::uint64_t slot_overhead = layout.message_header_size + layout.message_alignment;
  if (left < slot_overhead || max_size > left - slot_overhead) return std::nullopt;
  const std::uint64_t slot_size =
      round_up(max_size, layout.message_alignment) + layout.message_header_size;
  // An empty queue has no slots, and the test keeps the division from a zero capacity.
  if (capacity != 0 && slot_size > left / capacity) return std::nullopt;
  // In linux_x86_64_layout, capacity 3 and max_size 100 give 208 + 24 + 3 * (104 + 16) = 592.
  return index_offset(layout) + index_size + capacity * slot_size;
}
