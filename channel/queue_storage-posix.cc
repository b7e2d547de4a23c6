#include "channel/queue_storage.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace {

// A read interrupted this often in a row is given up.
constexpr int most_interrupted_tries = 4;

// The one mapping that the fault handler may cover, and whether it had to.
unsigned char* volatile guarded_start = nullptr;
volatile std::uint64_t guarded_size = 0;
volatile sig_atomic_t guarded_bytes_lost = 0;

// A storage truncated by another process under the mapping makes each touch of the pages lost
// fault. Such a page is replaced by a private zero page, so the store goes on into nothing and
// ends; lost() then tells. Any other fault is the default's.
void cover_lost_page(int signal, siginfo_t* info, void*) {
  auto* address = static_cast<unsigned char*>(info->si_addr);
  unsigned char* start = guarded_start;
  if (start != nullptr && address >= start &&
      static_cast<std::uint64_t>(address - start) < guarded_size) {
    // Asked only here, on a fault: a store that never faults needs no page size.
    const auto page_size = static_cast<std::uintptr_t>(getpagesize());
    void* page_start =
        reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(address) & ~(page_size - 1));
    if (mmap(page_start, static_cast<std::size_t>(page_size), PROT_READ | PROT_WRITE,
             MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED) {
      guarded_bytes_lost = 1;
      return;
    }
  }
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

storage_kind kind_of(mode_t mode) {
  if (S_ISREG(mode)) return storage_kind::ordinary_file;
  if (S_ISFIFO(mode)) return storage_kind::fifo;
  if (S_ISDIR(mode)) return storage_kind::folder;
  if (S_ISCHR(mode) || S_ISBLK(mode)) return storage_kind::device;
  if (S_ISLNK(mode)) return storage_kind::link;
  return storage_kind::other;
}

}  // namespace

queue_storage::~queue_storage() {
  if (mapping_ != nullptr) {
    guarded_start = nullptr;
    munmap(mapping_, static_cast<std::size_t>(mapped_size_));
  }
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

open_outcome queue_storage::open(const char* name, access_mode access) {
  if (!storage_path(name, "", path_, sizeof path_)) {
    error_ = ENAMETOOLONG;
    return open_outcome::failed;
  }
  access_ = access;
  if (access == read_only) {
    struct stat named;
    if (::lstat(path_, &named) != 0) {
      error_ = errno;
      return error_ == ENOENT ? open_outcome::missing : open_outcome::failed;
    }
    kind_ = kind_of(named.st_mode);
    if (kind_ != storage_kind::ordinary_file) return open_outcome::not_ordinary;
  }
  // A FIFO would block an open without O_NONBLOCK, and a terminal would become this process's.
  const int flags =
      (access == read_write ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  const int descriptor = ::open(path_, flags);
  if (descriptor < 0) {
    error_ = errno;
    switch (error_) {
      case ENOENT:
        kind_ = storage_kind::none;
        return open_outcome::missing;
      case EACCES:
      case EPERM:
        return open_outcome::refused;
      case ELOOP:
      case ENXIO:
      case EISDIR:
        return open_outcome::not_ordinary;
      default:
        return open_outcome::failed;
    }
  }
  handle_ = descriptor;
  kind_ = storage_kind::ordinary_file;
  return open_outcome::opened;
}

bool queue_storage::look(storage_facts& facts) {
  struct stat status;
  if (::fstat(static_cast<int>(handle_), &status) != 0) {
    error_ = errno;
    return false;
  }
  kind_ = kind_of(status.st_mode);
  facts.size = static_cast<std::uint64_t>(status.st_size);
  // Blocks are counted in units of 512 bytes, whatever the file system's own block size.
  facts.allocated = static_cast<std::uint64_t>(status.st_blocks) * 512;
  facts.device = static_cast<std::uint64_t>(status.st_dev);
  facts.file = static_cast<std::uint64_t>(status.st_ino);
  return true;
}

bool queue_storage::read_at(std::uint64_t offset, void* into, std::size_t size) {
  auto* bytes = static_cast<char*>(into);
  int interrupted = 0;
  while (size > 0) {
    const ssize_t got = ::pread(static_cast<int>(handle_), bytes, size, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR && ++interrupted < most_interrupted_tries) continue;
    if (got <= 0) {
      error_ = got < 0 ? errno : 0;
      return false;
    }
    interrupted = 0;
    bytes += got;
    offset += static_cast<std::uint64_t>(got);
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

unsigned char* queue_storage::map(std::uint64_t size) {
  if (size == 0 || size > SIZE_MAX) {
    error_ = ENOMEM;
    return nullptr;
  }
  const int protection = access_ == read_write ? PROT_READ | PROT_WRITE : PROT_READ;
  void* address = mmap(nullptr, static_cast<std::size_t>(size), protection, MAP_SHARED,
                       static_cast<int>(handle_), 0);
  if (address == MAP_FAILED) {
    error_ = errno;
    return nullptr;
  }
  mapping_ = static_cast<unsigned char*>(address);
  mapped_size_ = size;
  return mapping_;
}

void queue_storage::guard_mapping() {
  guarded_start = mapping_;
  guarded_size = mapped_size_;
  // Only the members that sigaction reads are set: clearing the whole structure costs more. The
  // mask is cleared in place: the C library's sigemptyset would cost a first call through the
  // dynamic loader.
  struct sigaction action;
  action.sa_sigaction = cover_lost_page;
  action.sa_flags = SA_SIGINFO;
  std::memset(&action.sa_mask, 0, sizeof action.sa_mask);
  sigaction(SIGBUS, &action, nullptr);
}

bool queue_storage::lost() const { return guarded_bytes_lost != 0; }

name_target queue_storage::find_name_target(const storage_facts& held) {
  const name_target target = find_storage_under_name(path_, held);
  if (target == name_target::none || target == name_target::unknown) error_ = errno;
  return target;
}

name_target find_storage_under_name(const char* path, const storage_facts& held) {
  struct stat named;
  if (::stat(path, &named) != 0) {
    return errno == ENOENT || errno == ENOTDIR ? name_target::none : name_target::unknown;
  }
  return static_cast<std::uint64_t>(named.st_dev) == held.device &&
                 static_cast<std::uint64_t>(named.st_ino) == held.file
             ? name_target::same_storage
             : name_target::other_storage;
}

allocation queue_storage::allocate(std::uint64_t offset, std::uint64_t length) {
  // The system call itself: the C library's posix_fallocate would, where the file system cannot
  // allocate, write a zero into every block of the live storage instead. The size is kept: a
  // storage that shrank under the sender is never grown back by it.
  if (::fallocate(static_cast<int>(handle_), FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                  static_cast<off_t>(length)) == 0) {
    return allocation::done;
  }
  error_ = errno;
  if (error_ == ENOSPC) return allocation::no_room;
  // Where the file system cannot allocate, the store goes ahead under the mapping's guard.
  if (error_ == EOPNOTSUPP) return allocation::done;
  return allocation::failed;
}

bool storage_path(const char* name, const char* suffix, char* into, std::size_t size) {
  // The C library keeps POSIX shared memory objects in this folder under their own names. The
  // path is formed by hand, byte by byte: a sender forms it on every run, and the C library's
  // strlen and memcpy would each cost it a first call through the dynamic loader.
  static constexpr char folder[] = "/dev/shm/";
  if (size < sizeof folder) return false;
  std::memcpy(into, folder, sizeof folder - 1);
  std::size_t used = sizeof folder - 1;
  for (const char* part : {name, suffix}) {
    for (; *part != 0; ++part) {
      if (used + 1 >= size) return false;
      into[used++] = *part;
    }
  }
  into[used] = 0;
  return true;
}

const char* describe_system_error(int error, char* into, std::size_t size) {
  std::snprintf(into, size, "%s", std::strerror(error));
  return into;
}
