#pragma once

#include <cstddef>
#include <cstdint>

// A queue's storage as the system keeps it under the queue's name, opened once, looked at, read
// at an offset and mapped once: what the sender stores through and what control_listen --inspect
// reads. Implemented once per platform; nothing here throws. Where a call fails, the system's
// error number (errno, or GetLastError on Windows) is left in `error()`.

// What lies under the queue's name.
enum class storage_kind { none, ordinary_file, fifo, folder, device, link, other };

// What the system says of the storage at one moment.
struct storage_facts {
  std::uint64_t size = 0;
  // The bytes that have their space: fewer than the size in a sparse file.
  std::uint64_t allocated = 0;
  // What tells this storage from any other on the system.
  std::uint64_t device = 0, file = 0;
};

enum class open_outcome {
  opened,
  missing,       // nothing lies under the name
  refused,       // the system refused access
  not_ordinary,  // a link, FIFO, folder or device lies under the name
  failed,        // the system failed otherwise
};

// Where the queue's name leads now, against the storage held open.
enum class name_target {
  same_storage,   // the storage held
  none,           // nothing: the queue was removed
  other_storage,  // another queue: the receiver made a new one
  unknown,        // the system cannot tell now
};

enum class allocation { done, no_room, failed };

class queue_storage {
 public:
  enum access_mode { read_only, read_write };

  queue_storage() { path_[0] = 0; }
  ~queue_storage();
  queue_storage(const queue_storage&) = delete;
  queue_storage& operator=(const queue_storage&) = delete;

  // Opens the storage of the queue `name` without following a link and without waiting on a
  // FIFO. Read-only access is enough for looking and reading; it opens only an ordinary file,
  // having looked at what lies under the name first, so that opening has no effect on a device.
  open_outcome open(const char* name, access_mode access);

  // What lies under the name, as far as open() and the last look found out: always known once
  // open() returns opened, missing, or (for read-only access) not_ordinary. Anything but an
  // ordinary file (a FIFO, a device, a link) is never a queue.
  storage_kind kind() const { return kind_; }

  // The storage's facts now.
  bool look(storage_facts& facts);

  // Reads `size` bytes at `offset`, without mapping. False when they cannot all be read; a read
  // interrupted again and again gives up after a few tries.
  bool read_at(std::uint64_t offset, void* into, std::size_t size);

  // Maps the storage's first `size` bytes, for writing as well when opened read-write. Null on
  // failure. The one mapping lives as long as this object.
  unsigned char* map(std::uint64_t size);

  // What the queue's name leads to, against `held`, the facts of the storage held open.
  name_target find_name_target(const storage_facts& held);

  // Gives the `length` bytes at `offset` their space where the storage is sparse, so that a
  // store into a page never written before cannot fail for want of it (on Linux such a store
  // into shared memory that has no room left ends the writer with SIGBUS). Changes no byte.
  allocation allocate(std::uint64_t offset, std::uint64_t length);

  // Makes a fault in the mapping from a storage that shrank or vanished under it harmless: the
  // bytes lost read as zeros from then on, writes to them go nowhere, and lost() tells. Call
  // before the mapping is first touched.
  void guard_mapping();
  bool lost() const;

  // The path of the storage, for messages.
  const char* path() const { return path_; }
  int error() const { return error_; }

 private:
  // Only its first byte is cleared: a sender forms the path on every run.
  char path_[512];
  std::intptr_t handle_ = -1;
  unsigned char* mapping_ = nullptr;
  std::uint64_t mapped_size_ = 0;
  access_mode access_ = read_only;
  storage_kind kind_ = storage_kind::none;
  int error_ = 0;
};

// Reads the index entry at `position` of the queue_storage that `storage` points to, without
// mapping it: the read of an entry_reader (channel/queue_shape.h) for the look before the lock.
inline bool read_stored_entry(void* storage, std::uint64_t position, std::uintptr_t& entry) {
  return static_cast<queue_storage*>(storage)->read_at(position, &entry, sizeof entry);
}

// Writes into the `size` bytes at `into` the path under which the system keeps the storage of the
// queue `name`, followed by `suffix` (so that the line of waiting senders lies beside it): on
// Linux in /dev/shm, on Windows in the library's own folder. False when it does not fit or the
// folder cannot be named. Implemented once per platform; throws nothing.
bool storage_path(const char* name, const char* suffix, char* into, std::size_t size);

// What the storage path `path` leads to now, against `held`, the facts of a storage as look()
// gave them (its device and file). Where the system cannot tell, its error number is left as the
// platform leaves it (errno, GetLastError). Implemented once per platform; throws nothing.
name_target find_storage_under_name(const char* path, const storage_facts& held);

// The system's text for an error number that a queue_storage left, written into `into`.
const char* describe_system_error(int error, char* into, std::size_t size);
