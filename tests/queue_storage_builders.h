#pragma once

// Storage of a queue of the library's own making, whole or damaged, for the tests that put it
// under the queue's name on Linux.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

#include <boost/interprocess/ipc/message_queue.hpp>
#include <boost/interprocess/mapped_region.hpp>
#include <boost/interprocess/shared_memory_object.hpp>

#include "channel/library_types.h"
#include "channel/message.h"
#include "file_bytes.h"

namespace queue_storage_builders {

namespace ipc = boost::interprocess;

inline const char template_name[] = "zenq_control_template";

// The storage of a freshly created queue of messages of 8 bytes, of the listener's default
// capacity unless told, set up by the library.
inline std::string fresh_storage(std::size_t capacity = 16) {
  ipc::message_queue::remove(template_name);
  std::string bytes;
  {
    ipc::message_queue queue(ipc::create_only, template_name, capacity, 8);
    bytes = read_file(std::filesystem::path("/dev/shm") / template_name);
  }
  ipc::message_queue::remove(template_name);
  return bytes;
}

// The first word of the storage tells whether its set-up is under way, done or failed.
inline std::string with_first_word(std::string bytes, std::uint32_t state) {
  std::memcpy(bytes.data(), &state, sizeof state);
  return bytes;
}

using queue_layout::setup_done;
using queue_layout::setup_failed;
using queue_layout::setup_under_way;

// The library's own view of a queue's header, to damage exactly one field of it.
using queue_layout::header_offset;
using queue_layout::index_entry;
using queue_layout::queue_header;
// A slot of messages of 8 bytes: its header, then the 8 bytes.
inline constexpr std::ptrdiff_t slot_size = sizeof(queue_layout::message_header) + 8;

template <typename field_type>
void overwrite(const field_type& field, std::uintmax_t value) {
  const auto narrowed = static_cast<field_type>(value);
  std::memcpy(const_cast<field_type*>(&field), &narrowed, sizeof narrowed);
}

// Moves the target of an offset pointer of the library, which counts from the pointer itself.
template <typename pointer>
void move_entry(const pointer& entry, std::ptrdiff_t by) {
  std::uintptr_t offset;
  std::memcpy(&offset, &entry, sizeof offset);
  offset += static_cast<std::uintptr_t>(by);
  std::memcpy(const_cast<void*>(static_cast<const void*>(&entry)), &offset, sizeof offset);
}

// The storage of a fresh queue holding `messages` messages (values 9, 10, ...), damaged through
// the library's view of its header.
inline std::string damaged_storage(std::size_t capacity, void (*damage)(queue_header&),
                                   std::size_t messages = 0) {
  ipc::message_queue::remove(template_name);
  std::string bytes;
  {
    ipc::message_queue queue(ipc::create_only, template_name, capacity, 8);
    for (std::size_t i = 0; i < messages; ++i) {
      const control_message message{0, static_cast<float>(9 + i)};
      queue.send(&message, sizeof message, 0);
    }
    ipc::shared_memory_object storage(ipc::open_only, template_name, ipc::read_write);
    ipc::mapped_region region(storage, ipc::read_write);
    damage(
        *reinterpret_cast<queue_header*>(static_cast<char*>(region.get_address()) + header_offset));
    bytes = read_file(std::filesystem::path("/dev/shm") / template_name);
  }
  ipc::message_queue::remove(template_name);
  return bytes;
}

inline std::string truncated(std::string bytes, std::size_t size) {
  bytes.resize(size);
  return bytes;
}

}  // namespace queue_storage_builders
