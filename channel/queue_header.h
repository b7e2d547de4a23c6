#pragma once

#include <cstddef>
#include <cstdint>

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

}  // namespace queue_layout
