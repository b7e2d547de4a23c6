#include "channel/queue_layout.h"

#include <cstring>
#include <limits>

namespace {

using namespace queue_layout;

template <typename value_type>
value_type field_of(const unsigned char* header, std::size_t offset) {
  value_type value;
  std::memcpy(&value, header + offset, sizeof value);
  return value;
}

}  // namespace

const char* read_queue_shape(const unsigned char* header, std::uint64_t size,
                             queue_shape& shape) {
  if (size < header_offset + header_size || size > std::numeric_limits<std::size_t>::max()) {
    return "the storage's size fits no queue";
  }
  shape.capacity = field_of<size_type>(header, field::capacity);
  shape.max_size = field_of<size_type>(header, field::max_size);
  shape.count = field_of<size_type>(header, field::count);
  shape.first = field_of<size_type>(header, field::first);
  shape.blocked_receivers = field_of<size_type>(header, field::blocked_receivers);

  // Each part is measured against what is left of the storage before it is added, so that no
  // field, however absurd, can make the sums overflow.
  std::size_t left = static_cast<std::size_t>(size) - header_offset - header_size;
  if (shape.capacity == 0 || shape.capacity > left / index_entry_size) {
    return "the capacity does not fit the storage";
  }
  const std::size_t index_size =
      round_up(shape.capacity * index_entry_size, message_alignment);
  if (index_size > left) return "the capacity does not fit the storage";
  left -= index_size;
  if (shape.max_size > left) return "the maximum message size does not fit the storage";
  shape.slot_size = round_up(shape.max_size, message_alignment) + message_data;
  if (shape.capacity > left / shape.slot_size || shape.capacity * shape.slot_size != left) {
    return "the storage is not as large as a queue of its capacity and maximum message size";
  }
  shape.index = header_offset + header_size;
  shape.first_slot = shape.index + index_size;

  // An offset pointer's target lies its stored offset beyond it, in the storage's own arithmetic:
  // the sum wraps as the library's does.
  const auto index_offset = field_of<std::uintptr_t>(header, field::index);
  if (static_cast<std::uintptr_t>(header_offset + field::index + index_offset) != shape.index) {
    return "the index pointer does not point to the index";
  }
  return nullptr;
}

const char* read_positions_problem(const queue_shape& shape) {
  if (shape.count > shape.capacity) return "the message count exceeds the capacity";
  if (shape.first >= shape.capacity) return "the first message's position lies outside the index";
  return nullptr;
}

std::uint64_t store_entry_position(const queue_shape& shape) {
  return shape.index + first_after_store(shape) * index_entry_size;
}

std::size_t first_after_store(const queue_shape& shape) {
  return (shape.first == 0 ? shape.capacity : shape.first) - 1;
}

bool slot_of_entry(const queue_shape& shape, std::uint64_t entry_position, std::uintptr_t entry,
                   std::uint64_t& slot) {
  slot = static_cast<std::uintptr_t>(entry_position + entry);
  return slot >= shape.first_slot && (slot - shape.first_slot) % shape.slot_size == 0 &&
         (slot - shape.first_slot) / shape.slot_size < shape.capacity;
}

const char* examine_without_lock(const unsigned char* header, std::uint64_t size, bool lock_held,
                                 const entry_reader& read_entry, queue_shape& shape) {
  if (const char* problem = read_queue_shape(header, size, shape)) return problem;
  if (shape.first == shape.capacity && shape.count < shape.capacity && lock_held) return nullptr;
  if (const char* problem = read_positions_problem(shape)) return problem;
  // A full queue takes no message.
  if (shape.count == shape.capacity) return nullptr;
  const std::uint64_t position = store_entry_position(shape);
  std::uintptr_t entry;
  std::uint64_t slot;
  if (!read_entry.read(read_entry.context, position, entry) ||
      !slot_of_entry(shape, position, entry, slot)) {
    return "the index entry that a store writes through points to no message slot";
  }
  return nullptr;
}
