// Holds the positions that the sender reads and writes to the queue library's own types. Nothing
// here is linked into a program: the build fails when the library lays a queue out otherwise.
#include <cstddef>

#include "channel/library_types.h"
#include "channel/queue_header.h"

namespace {

using namespace queue_layout;
namespace ipc = boost::interprocess;

// The library states this offset as a constant of its open-or-create template, so no offsetof can
// give it: 16 with 8-byte words, otherwise 8 on Windows and 4 elsewhere.
static_assert(header_offset ==
              ipc::ipcdetail::managed_open_or_create_impl<ipc::shared_memory_object, 0, true,
                                                          false>::ManagedOpenOrCreateUserOffset);
// The language guarantees offsetof only for standard-layout types, so the offset checks below rest
// on this one.
static_assert(std::is_standard_layout<queue_header>::value &&
              std::is_standard_layout<message_header>::value);
static_assert(field::index == offsetof(queue_header, mp_index));
static_assert(field::capacity == offsetof(queue_header, m_max_num_msg));
static_assert(field::max_size == offsetof(queue_header, m_max_msg_size));
static_assert(field::count == offsetof(queue_header, m_cur_num_msg));
static_assert(field::lock == offsetof(queue_header, m_mutex));
// The positions after the lock are sums that include this size, so a wrong one would shift them
// all.
static_assert(lock_size == sizeof(queue_header::m_mutex));
static_assert(field::receive_condition == offsetof(queue_header, m_cond_recv));
static_assert(condition_size == sizeof(queue_header::m_cond_recv));
static_assert(field::send_condition == offsetof(queue_header, m_cond_send));
// Also covers the send condition's size, which has no check of its own: with 4-byte words and the
// spin lock, 16 + 4 + 12 + 12 = 44.
static_assert(field::first == offsetof(queue_header, m_cur_first_msg));
static_assert(field::blocked_senders == offsetof(queue_header, m_blocked_senders));
static_assert(field::blocked_receivers == offsetof(queue_header, m_blocked_receivers));
// Rounded to the index entry's alignment because the index follows directly.
static_assert(header_size == round_up(sizeof(queue_header), alignof(index_entry)));
static_assert(index_entry_size == sizeof(index_entry) && sizeof(index_entry) == word_size);
static_assert(field::message_length == offsetof(message_header, len));
static_assert(field::message_priority == offsetof(message_header, priority));
static_assert(message_data == sizeof(message_header));
static_assert(message_alignment == alignof(message_header));
// Offsets show where a count starts, not how wide the library's count type is.
static_assert(sizeof(ipc::message_queue::size_type) == word_size);

}  // namespace
