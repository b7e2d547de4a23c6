// Leaves a queue "zenq_control" that no sender may trust: made by the library with a capacity of
// 16 messages of 8 bytes, then its header's capacity changed to 17, which its storage cannot hold.
// The caller removes it.
#include <cstddef>
#include <cstring>

#include <boost/interprocess/ipc/message_queue.hpp>
#include <boost/interprocess/mapped_region.hpp>
#include <boost/interprocess/shared_memory_object.hpp>

int main() {
  namespace ipc = boost::interprocess;
  using header = ipc::ipcdetail::mq_hdr_t<ipc::offset_ptr<void>>;
  constexpr auto header_offset =
      ipc::ipcdetail::managed_open_or_create_impl<ipc::shared_memory_object, 0, true,
                                                  false>::ManagedOpenOrCreateUserOffset;
  ipc::message_queue::remove("zenq_control");
  { ipc::message_queue queue(ipc::create_only, "zenq_control", 16, 8); }
  ipc::shared_memory_object storage(ipc::open_only, "zenq_control", ipc::read_write);
  ipc::mapped_region region(storage, ipc::read_write);
  const std::size_t capacity = 17;
  std::memcpy(
      static_cast<char*>(region.get_address()) + header_offset + offsetof(header, m_max_num_msg),
      &capacity, sizeof capacity);
  return 0;
}
