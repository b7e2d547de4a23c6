// Takes the lock of an existing queue, through the library's own view of its header, and ends
// without giving it back, as a receiver or sender would that died inside the lock.
//   hold_queue_lock [QUEUE_NAME]   (default "zenq_control")
// Exit status 0 once the lock was taken, 1 when the queue cannot be opened or locked.
#include <cstdio>
#include <cstdlib>
#include <exception>

#include <boost/interprocess/ipc/message_queue.hpp>
#include <boost/interprocess/mapped_region.hpp>
#include <boost/interprocess/shared_memory_object.hpp>

int main(int argc, char** argv) {
  namespace ipc = boost::interprocess;
  using queue_header = ipc::ipcdetail::mq_hdr_t<ipc::offset_ptr<void>>;
  const std::size_t header_offset =
      ipc::ipcdetail::managed_open_or_create_impl<ipc::shared_memory_object, 0, true,
                                                  false>::ManagedOpenOrCreateUserOffset;
  const char* name = argc > 1 ? argv[1] : "zenq_control";
  try {
    const ipc::shared_memory_object storage(ipc::open_only, name, ipc::read_write);
    ipc::mapped_region region(storage, ipc::read_write);
    auto* header =
        reinterpret_cast<queue_header*>(static_cast<char*>(region.get_address()) + header_offset);
    header->m_mutex.lock();
    // Ends at once, with the storage still mapped, as a process that dies: as its thread ends,
    // the system marks a robust mutex that it holds with its holder's death, reaching the mutex
    // through this mapping.
    std::_Exit(0);
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "hold_queue_lock: cannot lock queue \"%s\": %s\n", name, failure.what());
    return 1;
  }
}
