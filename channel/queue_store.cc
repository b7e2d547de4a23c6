#include "channel/queue_store.h"

#include <cstring>
#include <utility>

#include "channel/queue_header.h"

using namespace queue_layout;

namespace {

// Whether the storage is still `size` bytes large: a peer may cut it inside the last page mapped,
// where a store would fault nowhere and go into bytes that are no longer the file's.
bool still_as_large(queue_storage& storage, std::uint64_t size) {
  storage_facts now;
  return storage.look(now) && now.size == size;
}

}  // namespace

store_outcome store_message(queue_storage& storage, unsigned char* storage_start,
                            std::uint64_t storage_size, const queue_shape& expected, bool sparse,
                            const control_message& message, receivers_seen& seen) {
  // The words that the store uses, and nothing of the lock and the conditions between them.
  unsigned char copy[header_size];
  const unsigned char* header = storage_start + header_offset;
  std::memcpy(copy, header, field::lock);
  std::memcpy(copy + field::first, header + field::first, header_size - field::first);
  queue_shape shape;
  if (!still_laid_out_as_checked(copy, expected, shape) || fault_in_positions(shape) != nullptr) {
    return store_outcome::damaged;
  }
  seen = {shape.count, shape.blocked_receivers};
  if (shape.count == shape.capacity) return store_outcome::full;

  const std::uint64_t entry_position = store_entry_position(shape);
  std::uintptr_t entry;
  std::memcpy(&entry, storage_start + entry_position, sizeof entry);
  std::uint64_t slot;
  if (!slot_of_entry(shape, entry_position, entry, slot)) return store_outcome::damaged;
  if (sparse) {
    // Only what the store writes: the header's words and the slot's first bytes, however large
    // the slot.
    for (const auto& [offset, length] : {std::pair<std::uint64_t, std::uint64_t>{0, shape.index},
                                         {slot, message_data + sizeof message}}) {
      switch (storage.allocate(offset, length)) {
        case allocation::done:
          break;
        case allocation::no_room:
          return store_outcome::no_room;
        case allocation::failed:
          return store_outcome::failed;
      }
    }
  }

  if (!still_as_large(storage, storage_size)) return store_outcome::shrank;

  const size_type length = sizeof message;
  const unsigned priority = 0;
  unsigned char* message_slot = storage_start + slot;
  std::memcpy(message_slot + field::message_length, &length, sizeof length);
  std::memcpy(message_slot + field::message_priority, &priority, sizeof priority);
  std::memcpy(message_slot + message_data, &message, sizeof message);
  const size_type first = first_after_store(shape), count = shape.count + 1;
  unsigned char* written = storage_start + header_offset;
  std::memcpy(written + field::first, &first, sizeof first);
  std::memcpy(written + field::count, &count, sizeof count);
  seen.messages = count;
  return still_as_large(storage, storage_size) ? store_outcome::stored : store_outcome::shrank;
}
