// Holds the floor's C view of a queue to the library's own types: the build fails when they differ.
#include <cstddef>

#include <boost/interprocess/ipc/message_queue.hpp>

extern "C" {
#include "queue_floor.h"
}

namespace {

namespace ipc = boost::interprocess;
using header = ipc::ipcdetail::mq_hdr_t<ipc::offset_ptr<void>>;
using message_header = ipc::ipcdetail::msg_hdr_t<ipc::offset_ptr<void>>;
using floor_header = queue_floor_header;

// The floor adds this constant to the start of its mapping to reach the header, so a wrong value
// would shift every field it uses.
static_assert(ipc::ipcdetail::managed_open_or_create_impl<ipc::shared_memory_object, 0, true,
                                                          false>::ManagedOpenOrCreateUserOffset ==
              QUEUE_FLOOR_HEADER_OFFSET);
// Equal sizes can also reveal a member added after the last one compared below, which no offset
// would show.
static_assert(sizeof(header) == sizeof(floor_header));
// The floor steps through the index by this size: with 8-byte entries, entry 3 lies 24 bytes in.
static_assert(sizeof(ipc::offset_ptr<void>) == sizeof(queue_floor_offset_pointer));
static_assert(offsetof(header, mp_index) == offsetof(floor_header, index));
static_assert(offsetof(header, m_max_num_msg) == offsetof(floor_header, capacity));
static_assert(offsetof(header, m_max_msg_size) == offsetof(floor_header, max_message_size));
static_assert(offsetof(header, m_cur_num_msg) == offsetof(floor_header, message_count));
static_assert(offsetof(header, m_mutex) == offsetof(floor_header, lock));
// The floor passes the library's mutex and conditions straight to pthread calls, so sizes must
// agree as well as places.
static_assert(sizeof(ipc::interprocess_mutex) == sizeof(pthread_mutex_t));
static_assert(offsetof(header, m_cond_recv) == offsetof(floor_header, receive_condition));
static_assert(sizeof(ipc::interprocess_condition) == sizeof(pthread_cond_t));
static_assert(offsetof(header, m_cond_send) == offsetof(floor_header, send_condition));
static_assert(offsetof(header, m_cur_first_msg) == offsetof(floor_header, first_message));
static_assert(offsetof(header, m_blocked_senders) == offsetof(floor_header, blocked_senders));
static_assert(offsetof(header, m_blocked_receivers) == offsetof(floor_header, blocked_receivers));
// The floor writes the message at slot + 1, so this size decides where its bytes go: 8 for length,
// 4 for priority and 4 of padding make 16.
static_assert(sizeof(message_header) == sizeof(queue_floor_message_header));
static_assert(offsetof(message_header, len) == offsetof(queue_floor_message_header, length));
static_assert(offsetof(message_header, priority) == offsetof(queue_floor_message_header, priority));

}  // namespace
