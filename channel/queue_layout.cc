#include "channel/queue_layout.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "channel/queue_header.h"

namespace {

using namespace queue_layout;

constexpr std::size_t round_up(std::size_t size, std::size_t alignment) {
  return (size + alignment - 1) / alignment * alignment;
}

constexpr std::size_t header_size = round_up(sizeof(queue_header), alignof(index_entry));
static_assert(sizeof(index_entry) == sizeof(std::uintptr_t), "an entry stores one offset");

// The index entries read together with the header: all of a small queue's.
constexpr std::size_t entries_read_with_header = 16;

}  // namespace

bool is_queue_of_this_build(const storage_reader& read, std::uint64_t size) {
  if (size < header_offset + header_size || size > std::numeric_limits<std::size_t>::max()) {
    return false;
  }
  // A copy of the header and the index's first entries, read at once: the header is used as the
  // library's type, for its plain fields alone.
  alignas(queue_header) unsigned char
      header_bytes[header_size + entries_read_with_header * sizeof(index_entry)];
  const std::size_t bytes_read =
      static_cast<std::size_t>(std::min<std::uint64_t>(sizeof header_bytes, size - header_offset));
  if (!read(header_offset, header_bytes, bytes_read)) return false;
  const auto& header = *reinterpret_cast<const queue_header*>(header_bytes);
  const std::size_t capacity = header.m_max_num_msg;
  const std::size_t max_size = header.m_max_msg_size;

  // Each part is measured against what is left of the storage before it is added, so that no
  // field, however absurd, can make the sums overflow.
  std::size_t left = static_cast<std::size_t>(size) - header_offset - header_size;
  if (capacity == 0 || capacity > left / sizeof(index_entry)) return false;
  const std::size_t index_size = round_up(capacity * sizeof(index_entry), alignof(message_header));
  if (index_size > left) return false;
  left -= index_size;
  if (max_size > left) return false;
  const std::size_t slot_size =
      round_up(max_size, alignof(message_header)) + sizeof(message_header);
  if (capacity > left / slot_size || capacity * slot_size != left) return false;
  if (queue_header::get_mem_size(max_size, capacity) != size) return false;

  // The library stores a new first position in two steps, passing through the capacity, so a
  // look without the lock may see that value; the library itself reads no further than the
  // first slot with it.
  const std::size_t count = header.m_cur_num_msg, first = header.m_cur_first_msg;
  if (count > capacity || first > capacity) return false;

  // Positions in the storage. An offset pointer's target lies its stored offset beyond it, in the
  // storage's own arithmetic: the sums wrap as the library's do.
  const std::uint64_t index_position = header_offset + header_size;
  const std::uint64_t index_field =
      header_offset + static_cast<std::uint64_t>(
                          reinterpret_cast<const unsigned char*>(&header.mp_index) - header_bytes);
  const auto index_offset = static_cast<std::uint64_t>(header.mp_index.get_offset());
  if (static_cast<std::uintptr_t>(index_field + index_offset) != index_position) {
    return false;
  }
  const std::uint64_t first_slot = index_position + index_size;
  const auto entry_points_to_a_slot = [&](std::size_t entry) {
    const std::uint64_t entry_position = index_position + entry * sizeof(index_entry);
    std::uintptr_t stored;
    const std::uint64_t in_copy = entry_position - header_offset;
    if (in_copy + sizeof stored <= bytes_read) {
      std::memcpy(&stored, header_bytes + in_copy, sizeof stored);
    } else if (!read(entry_position, &stored, sizeof stored)) {
      return false;
    }
    const std::uint64_t slot = static_cast<std::uintptr_t>(entry_position + stored);
    return slot >= first_slot && (slot - first_slot) % slot_size == 0 &&
           (slot - first_slot) / slot_size < capacity;
  };
  // A full queue takes no message, and a send into an empty one reads no first message.
  if (count == capacity) return true;
  if (!entry_points_to_a_slot((first == 0 ? capacity : first) - 1)) return false;
  return count == 0 || first == capacity || entry_points_to_a_slot(first);
}
