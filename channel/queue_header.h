#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include <boost/interprocess/ipc/message_queue.hpp>

// The library's own types for the queues it builds, so that every look of this program at a
// queue's storage follows this build's layout.
namespace queue_layout {

namespace ipc = boost::interprocess;

using queue_header = ipc::ipcdetail::mq_hdr_t<ipc::offset_ptr<void>>;
using message_header = ipc::ipcdetail::msg_hdr_t<ipc::offset_ptr<void>>;
using index_entry = ipc::offset_ptr<message_header>;

// The storage starts with a word that tells how far its set-up has come; the queue header follows.
constexpr std::size_t header_offset =
    ipc::ipcdetail::managed_open_or_create_impl<ipc::shared_memory_object, 0, true,
                                                false>::ManagedOpenOrCreateUserOffset;

// The values of that word.
enum setup_state : std::uint32_t {
  setup_not_begun = 0,
  setup_under_way = 1,
  setup_done = 2,
  setup_failed = 3,
};

static_assert(std::is_standard_layout<queue_header>::value &&
                  std::is_standard_layout<message_header>::value,
              "fields are found by offsetof");

// Where the fields that a store reads or writes lie, from the header's start. The header is only
// ever copied and read field by field at these offsets, never used as an object.
namespace field {
constexpr std::size_t index = offsetof(queue_header, mp_index);
constexpr std::size_t capacity = offsetof(queue_header, m_max_num_msg);
constexpr std::size_t max_size = offsetof(queue_header, m_max_msg_size);
constexpr std::size_t count = offsetof(queue_header, m_cur_num_msg);
constexpr std::size_t lock = offsetof(queue_header, m_mutex);
constexpr std::size_t receive_condition = offsetof(queue_header, m_cond_recv);
constexpr std::size_t first = offsetof(queue_header, m_cur_first_msg);
constexpr std::size_t blocked_receivers = offsetof(queue_header, m_blocked_receivers);
constexpr std::size_t message_length = offsetof(message_header, len);
constexpr std::size_t message_priority = offsetof(message_header, priority);
}  // namespace field

// Sizes of the library's counts and positions: all of them one size_type.
using size_type = ipc::message_queue::size_type;
static_assert(sizeof(size_type) == sizeof(std::size_t), "counts are words");

constexpr std::size_t round_up(std::size_t size, std::size_t alignment) {
  return (size + alignment - 1) / alignment * alignment;
}

// The header as the library rounds it, the index following it.
constexpr std::size_t header_size = round_up(sizeof(queue_header), alignof(index_entry));
// Where a message's bytes start within its slot.
constexpr std::size_t message_data = sizeof(message_header);

}  // namespace queue_layout
