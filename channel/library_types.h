#pragma once

#include <boost/interprocess/ipc/message_queue.hpp>

#include "channel/queue_header.h"

// The queue library's own types for the queues it builds, for the programs that use the library
// itself (the listener, the tests). The sender reads and writes a queue by the positions in
// channel/queue_header.h, which the build checks against these types.
namespace queue_layout {

using queue_header =
    boost::interprocess::ipcdetail::mq_hdr_t<boost::interprocess::offset_ptr<void>>;
using message_header =
    boost::interprocess::ipcdetail::msg_hdr_t<boost::interprocess::offset_ptr<void>>;
using index_entry = boost::interprocess::offset_ptr<message_header>;

}  // namespace queue_layout
