#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// What lies under a queue's name.
enum class storage_kind { none, ordinary_file, fifo, folder, device, link, other };

// A queue's storage, looked at and read without creating, changing or locking anything: never
// opened for writing, and opened at all only when it is an ordinary file. Implemented once per
// platform.
class queue_file {
 public:
  // Looks up what lies under the queue's name, without following a link, and opens an ordinary
  // file to read only.
  // Throws std::system_error (or, on Windows, boost::interprocess::interprocess_exception when
  // the library's folder cannot be named) when the system cannot tell or refuses the file.
  explicit queue_file(const char* queue_name);
  ~queue_file();
  queue_file(const queue_file&) = delete;
  queue_file& operator=(const queue_file&) = delete;

  const std::string& path() const { return path_; }
  storage_kind kind() const { return kind_; }
  // The size of an ordinary file, as it was when it was opened.
  std::uint64_t size() const { return size_; }

  // Reads up to `length` bytes at `offset` into `buffer` and returns how many it read: fewer
  // only at the file's end. Throws std::system_error.
  std::size_t read_at(std::uint64_t offset, void* buffer, std::size_t length) const;

 private:
  std::string path_;
  storage_kind kind_ = storage_kind::none;
  std::uint64_t size_ = 0;
  std::intptr_t handle_ = -1;  // a descriptor, or a HANDLE, of an ordinary file
};
