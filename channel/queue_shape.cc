/*
 * Turns the raw words of a queue header into positions in the storage and finds what is out of
 * place in them before a store relies on them. read_queue_shape comes first: the other functions
 * take a shape it accepted, with a capacity above 0 and a layout that fills the storage exactly.
 * fault_before_lock chains the checks, from the layout through the positions to the index entry a
 * store would use. Problems come back as fixed texts, null meaning none.
 */
#include "channel/queue_shape.h"

#include <cstring>
#include <limits>

#include "channel/known_layouts.h"
#include "channel/message.h"

namespace {

using namespace queue_layout;

// Copies the bytes out, so the header needs no particular alignment.
template <typename value_type>
value_type field_of(const unsigned char* header, std::size_t offset) {
  value_type value;
  std::memcpy(&value, header + offset, sizeof value);
  return value;
}

// Whether the header's index pointer points to `index`. An offset pointer's target lies its stored
// offset beyond it, in the storage's own arithmetic: the sum wraps as the library's does.
bool index_pointer_points_to(const unsigned char* header, std::uint64_t index) {
  const auto offset = field_of<std::uintptr_t>(header, field::index);
  return static_cast<std::uintptr_t>(header_offset + field::index + offset) == index;
}

}  // namespace

bool takes_control_messages(std::uint64_t max_size) { return max_size >= sizeof(control_message); }

const char* read_queue_shape(const unsigned char* header, std::uint64_t size, queue_shape& shape) {
  // Keeps the later narrowing to size_t lossless and the header within the storage.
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
  // Comes before the arithmetic below: once the size matches, the rounding, the product and the
  // subtraction cannot wrap.
  if (!expected || *expected != size) {
    return "the storage is not as large as a queue of its capacity and maximum message size";
  }
  shape.slot_size = round_up(shape.max_size, message_alignment) + message_data;
  shape.index = header_offset + header_size;
  // The slots fill the storage's tail, so their start is counted back from its end: 8 slots of 128
  // bytes start 1024 bytes before it.
  shape.first_slot = size - shape.capacity * shape.slot_size;

  if (!index_pointer_points_to(header, shape.index)) {
    return "the index pointer does not point to the index";
  }
  return nullptr;
}

bool still_laid_out_as_checked(const unsigned char* header, const queue_shape& checked,
                               queue_shape& shape) {
  // The layout stays that of `checked` even when the result is false; only the three changing
  // words are fresh.
  shape = checked;
  shape.count = field_of<size_type>(header, field::count);
  shape.first = field_of<size_type>(header, field::first);
  shape.blocked_receivers = field_of<size_type>(header, field::blocked_receivers);
  return field_of<size_type>(header, field::capacity) == checked.capacity &&
         field_of<size_type>(header, field::max_size) == checked.max_size &&
         index_pointer_points_to(header, checked.index);
}

const char* fault_in_positions(const queue_shape& shape) {
  if (shape.count > shape.capacity) return "the message count exceeds the capacity";
  // A first position equal to the capacity is already outside, while a count equal to it is merely
  // a full queue.
  if (shape.first >= shape.capacity) return "the first message's position lies outside the index";
  return nullptr;
}

std::uint64_t store_entry_position(const queue_shape& shape) {
  return shape.index + first_after_store(shape) * index_entry_size;
}

std::size_t first_after_store(const queue_shape& shape) {
  // Steps back round the ring: with capacity 8, first 3 gives 2 and first 0 gives 7. A capacity of
  // 0 would wrap, so the shape must have been accepted.
  return (shape.first == 0 ? shape.capacity : shape.first) - 1;
}

bool slot_of_entry(const queue_shape& shape, std::uint64_t entry_position, std::uintptr_t entry,
                   std::uint64_t& slot) {
  // The entry's offset counts from the entry itself and may be negative, stored as a large
  // unsigned value; the wrapping sum undoes that.
  slot = static_cast<std::uintptr_t>(entry_position + entry);
  // The lower bound is tested first because the subtractions would wrap below it. Dividing, rather
  // than multiplying the capacity, leaves nothing to overflow.
  return slot >= shape.first_slot && (slot - shape.first_slot) % shape.slot_size == 0 &&
         (slot - shape.first_slot) / shape.slot_size < shape.capacity;
}

const char* fault_before_lock(const unsigned char* header, std::uint64_t size, bool lock_held,
                              const entry_reader& read_entry, queue_shape& shape) {
  if (const char* problem = read_queue_shape(header, size, shape)) return problem;
  // The positions are in motion here, so neither they nor the entry derived from them are judged.
  if (shape.first == shape.capacity && shape.count < shape.capacity && lock_held) return nullptr;
  if (const char* problem = fault_in_positions(shape)) return problem;
  // A full queue takes no message.
  if (shape.count == shape.capacity) return nullptr;
  const std::uint64_t position = store_entry_position(shape);
  std::uintptr_t entry;
  std::uint64_t slot;
  // `entry` has no value until the read succeeds, so the order of these two tests matters.
  if (!read_entry.read(read_entry.context, position, entry) ||
      !slot_of_entry(shape, position, entry, slot)) {
    return "the index entry that a store writes through points to no message slot";
  }
  return nullptr;
}
