/*
 * Computes where a queue's parts lie in its storage and judges header bytes handed in against
 * that, answering with a text for the first problem found, or null. read_queue_shape comes first:
 * the position checks, the entry arithmetic and the later re-read all rely on a shape that it
 * accepted. examine_without_lock runs these steps in order, down to the index entry that the next
 * store would use. storage_size works for whichever layout it is given, while the header reading
 * is fixed to this build's own.
 */
#include "channel/queue_layout.h"

#include <cstring>
#include <limits>

#include "channel/control_channel.h"

namespace {

using namespace queue_layout;

// Copies the bytes out because they need be neither aligned nor an object of this type; value_type
// must have exactly the field's width.
template <typename value_type>
value_type field_of(const unsigned char* header, std::size_t offset) {
  value_type value;
  std::memcpy(&value, header + offset, sizeof value);
  return value;
}

// Whether the header's index pointer points to `index`. An offset pointer's target lies its stored
// offset beyond it, in the storage's own arithmetic: the sum wraps as the library's does.
bool index_pointer_points_to(const unsigned char* header, std::uint64_t index) {
  // With the 64-bit Linux positions the index lies at 16 + 192 = 208 and the pointer itself at 16,
  // so the stored offset must be 192.
  const auto offset = field_of<std::uintptr_t>(header, field::index);
  return static_cast<std::uintptr_t>(header_offset + field::index + offset) == index;
}

// The table's row for this build names its maker and the sender that fits it; the numbers come
// from the checked positions, so that a test can hold the row's numbers to them.
#if defined(_WIN32)
constexpr const known_layout& listed_layout = word == 8 ? spin_x86_64_layout : spin_x86_layout;
#else
constexpr const known_layout& listed_layout = word == 8 ? linux_x86_64_layout : linux_i386_layout;
#endif

}  // namespace

// The values are matched to known_layout's members by order alone, and neighbours share a type, so
// a swapped pair would still compile.
const known_layout this_build_layout = {
    listed_layout.maker,
    listed_layout.advice,
    listed_layout.lock,
    word,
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
  // The limit follows the layout's word size, not this build's, so a 64-bit program also finds
  // that a 32-bit queue would be too large.
  const std::uint64_t largest = layout.word_size == 8 ? std::numeric_limits<std::uint64_t>::max()
                                                      : std::numeric_limits<std::uint32_t>::max();
  // Each part is measured against what is left before it is added, so nothing overflows.
  std::uint64_t left = largest - index_offset(layout);
  if (capacity > left / layout.word_size) return std::nullopt;
  const std::uint64_t index_size = (capacity * layout.word_size + layout.message_alignment - 1) /
                                   layout.message_alignment * layout.message_alignment;
  // Rounding up can push the index past what is left even though the unrounded size fitted.
  if (index_size > left) return std::nullopt;
  left -= index_size;
  // Counting a whole alignment on top of the slot's header leaves room for rounding max_size up,
  // so the slot size below cannot wrap.
  const std::uint64_t slot_overhead = layout.message_header_size + layout.message_alignment;
  if (left < slot_overhead || max_size > left - slot_overhead) return std::nullopt;
  const std::uint64_t slot_size = (max_size + layout.message_alignment - 1) /
                                      layout.message_alignment * layout.message_alignment +
                                  layout.message_header_size;
  // Dividing avoids a product that could overflow, and the test for 0 guards the division. For
  // example, capacity 10 and maximum size 20 on 64-bit Linux give slots of 24 + 16 = 40 bytes and
  // 208 + 80 + 400 = 688 in all.
  if (capacity != 0 && slot_size > left / capacity) return std::nullopt;
  return index_offset(layout) + index_size + capacity * slot_size;
}

setup_look read_setup_state(std::uint64_t size, std::uint32_t first_word) {
  if (size == 0) return setup_look::not_begun;
  if (size == 1) return setup_look::failed;
  // The word is not complete here, so first_word is not consulted for sizes below 4.
  if (size < sizeof first_word) return setup_look::damaged;
  switch (first_word) {
    case setup_not_begun:
      return setup_look::not_begun;
    case setup_under_way:
      return setup_look::under_way;
    case setup_done:
      return setup_look::done;
    case setup_failed:
      return setup_look::failed;
    default:
      return setup_look::damaged;
  }
}

bool takes_control_messages(std::size_t max_size) { return max_size >= sizeof(control_message); }

const char* read_queue_shape(const unsigned char* header, std::uint64_t size, queue_shape& shape) {
  // The upper bound matters where size_t has 32 bits: a larger storage could not be addressed
  // there.
  if (size < header_offset + header_size || size > std::numeric_limits<std::size_t>::max()) {
    return "the storage's size fits no queue";
  }
  shape.capacity = field_of<size_type>(header, field::capacity);
  shape.max_size = field_of<size_type>(header, field::max_size);
  shape.count = field_of<size_type>(header, field::count);
  shape.first = field_of<size_type>(header, field::first);
  shape.blocked_receivers = field_of<size_type>(header, field::blocked_receivers);

  const auto expected = storage_size(this_build_layout, shape.capacity, shape.max_size);
  if (shape.capacity == 0) return "the capacity is 0";
  if (!expected || *expected != size) {
    return "the storage is not as large as a queue of its capacity and maximum message size";
  }
  // Safe from overflow only after the size check above, which accepted the same capacity and
  // maximum size.
  shape.slot_size = round_up(shape.max_size, message_alignment) + message_data;
  shape.index = header_offset + header_size;
  // The slots fill the storage's tail, so they are counted back from its end: 688 - 10 * 40 = 288,
  // just past an index of 80 bytes at 208.
  shape.first_slot = size - shape.capacity * shape.slot_size;

  if (!index_pointer_points_to(header, shape.index)) {
    return "the index pointer does not point to the index";
  }
  return nullptr;
}

bool read_queue_shape_again(const unsigned char* header, const queue_shape& checked,
                            queue_shape& shape) {
  // The derived positions are carried over, since they depend only on the words compared below.
  // The shape is filled in even when the result is false.
  shape = checked;
  shape.count = field_of<size_type>(header, field::count);
  shape.first = field_of<size_type>(header, field::first);
  shape.blocked_receivers = field_of<size_type>(header, field::blocked_receivers);
  return field_of<size_type>(header, field::capacity) == checked.capacity &&
         field_of<size_type>(header, field::max_size) == checked.max_size &&
         index_pointer_points_to(header, checked.index);
}

const char* read_positions_problem(const queue_shape& shape) {
  if (shape.count > shape.capacity) return "the message count exceeds the capacity";
  if (shape.first >= shape.capacity) return "the first message's position lies outside the index";
  return nullptr;
}

std::uint64_t store_entry_position(const queue_shape& shape) {
  return shape.index + first_after_store(shape) * index_entry_size;
}

// Steps one place down the ring: with capacity 10, first 3 gives 2 and first 0 gives 9. A capacity
// of 0 would wrap, so it must have been refused before.
std::size_t first_after_store(const queue_shape& shape) {
  return (shape.first == 0 ? shape.capacity : shape.first) - 1;
}

bool slot_of_entry(const queue_shape& shape, std::uint64_t entry_position, std::uintptr_t entry,
                   std::uint64_t& slot) {
  // The cast wraps the sum at the word size, so that on 32-bit a negative offset, stored as a
  // large number, leads backwards.
  slot = static_cast<std::uintptr_t>(entry_position + entry);
  // The first test keeps the subtractions from wrapping; the others demand a slot's exact start
  // and a slot number below the capacity.
  return slot >= shape.first_slot && (slot - shape.first_slot) % shape.slot_size == 0 &&
         (slot - shape.first_slot) / shape.slot_size < shape.capacity;
}

const char* examine_without_lock(const unsigned char* header, std::uint64_t size, bool lock_held,
                                 const entry_reader& read_entry, queue_shape& shape) {
  if (const char* problem = read_queue_shape(header, size, shape)) return problem;
  // Returns before the entry is looked at, because a first position equal to the capacity names no
  // entry yet; such a shape needs its positions read again before a store.
  if (shape.first == shape.capacity && shape.count < shape.capacity && lock_held) return nullptr;
  if (const char* problem = read_positions_problem(shape)) return problem;
  // A full queue takes no message.
  if (shape.count == shape.capacity) return nullptr;
  const std::uint64_t position = store_entry_position(shape);
  std::uintptr_t entry;
  std::uint64_t slot;
  // entry is set only by a successful read, so the read has to come first in this condition.
  if (!read_entry.read(read_entry.context, position, entry) ||
      !slot_of_entry(shape, position, entry, slot)) {
    return "the index entry that a store writes through points to no message slot";
  }
  return nullptr;
}
