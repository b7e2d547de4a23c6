#include "channel/queue_layout.h"

#include <cstdint>

#include <boost/interprocess/ipc/message_queue.hpp>

namespace {

namespace ipc = boost::interprocess;

// The library's own types for the queue it builds, so the check follows this build's layout.
using queue_header = ipc::ipcdetail::mq_hdr_t<ipc::offset_ptr<void>>;
using message_header = ipc::ipcdetail::msg_hdr_t<ipc::offset_ptr<void>>;
using index_entry = ipc::offset_ptr<message_header>;

// The queue header follows the word that tells whether the storage's set-up is done.
constexpr std::size_t header_offset =
    ipc::ipcdetail::managed_open_or_create_impl<ipc::shared_memory_object, 0, true,
                                                false>::ManagedOpenOrCreateUserOffset;

constexpr std::size_t round_up(std::size_t size, std::size_t alignment) {
  return (size + alignment - 1) / alignment * alignment;
}

std::uintptr_t address_of(const void* pointer) { return reinterpret_cast<std::uintptr_t>(pointer); }

}  // namespace

bool is_queue_of_this_build(const void* storage, std::size_t size) {
  const auto* base = static_cast<const unsigned char*>(storage);
  constexpr std::size_t header_size = round_up(sizeof(queue_header), alignof(index_entry));
  if (size < header_offset + header_size) return false;
  const auto& header = *reinterpret_cast<const queue_header*>(base + header_offset);
  const std::size_t capacity = header.m_max_num_msg;
  const std::size_t max_size = header.m_max_msg_size;

  // Each part is measured against what is left of the storage before it is added, so that no
  // field, however absurd, can make the sums overflow.
  std::size_t left = size - header_offset - header_size;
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
  if (header.m_cur_num_msg > capacity || header.m_cur_first_msg > capacity) return false;

  const auto* index = reinterpret_cast<const index_entry*>(base + header_offset + header_size);
  if (address_of(header.mp_index.get()) != address_of(index)) return false;
  const std::uintptr_t first_slot = address_of(index) + index_size;
  for (std::size_t i = 0; i < capacity; ++i) {
    const std::uintptr_t slot = address_of(index[i].get());
    if (slot < first_slot || (slot - first_slot) % slot_size != 0 ||
        (slot - first_slot) / slot_size >= capacity) {
      return false;
    }
  }
  return true;
}
