#include "channel/waiting_line_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>

#include "channel/queue_storage.h"
#include "channel/waiting_line.h"

struct line_folder {
  int descriptor;
  std::string path;
};

struct line_file {
  int descriptor;
};

namespace {

std::uint64_t read_monotonic_clock() {
  timespec now;
  // The system call itself, not the C library's clock_gettime: this runs on every start, and on
  // a store that never waits it would be the only call of clock_gettime, whose first call through
  // the dynamic loader costs about 640 instructions, more than the system call.
  ::syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u +
         static_cast<std::uint64_t>(now.tv_nsec);
}

// Read before main, so that a sender's place is the moment it started, not the moment it found
// the queue full.
const std::uint64_t start_time = read_monotonic_clock();

// An ordinary file or folder of this user's that no other user may write to.
bool is_own(const struct stat& status, mode_t kind) {
  return (status.st_mode & S_IFMT) == kind && status.st_uid == ::geteuid() &&
         (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Opens `path` (relative to the folder `at`) without following a link, and keeps it only when it
// is of `kind` and this user's own; -1 otherwise.
int open_own(int at, const char* path, int flags, mode_t kind) {
  const int descriptor = ::openat(at, path, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (descriptor < 0) return -1;
  struct stat status;
  if (::fstat(descriptor, &status) != 0 || !is_own(status, kind)) {
    ::close(descriptor);
    return -1;
  }
  return descriptor;
}

// A byte of the file for each of its locks, an open file description's own lock (released when
// it is closed, or its holder dies), and beyond the status bytes.
bool lock_byte(int descriptor, line_lock lock, short type, bool wait) {
  struct flock range {};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  range.l_start = lock == line_lock::in_line ? 64 : 65;
  range.l_len = 1;
  return ::fcntl(descriptor, wait ? F_OFD_SETLKW : F_OFD_SETLK, &range) == 0;
}

// The interval timer's signal ends a blocking wait for a lock, which is then timed.
void on_tick(int) {}

// A plain flag, not a function's static: the sender has one thread, and the guard of a static
// would link in the C++ runtime's exception support.
bool ticks_caught = false;

void catch_ticks() {
  if (ticks_caught) return;
  struct sigaction action {};
  action.sa_handler = on_tick;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGALRM, &action, nullptr);
  ticks_caught = true;
}

void set_interval_timer(std::chrono::milliseconds period) {
  itimerval timer{};
  timer.it_interval.tv_sec = static_cast<time_t>(period.count() / 1000);
  timer.it_interval.tv_usec = static_cast<suseconds_t>(period.count() % 1000 * 1000);
  timer.it_value = timer.it_interval;
  ::setitimer(ITIMER_REAL, &timer, nullptr);
}

// The period of the interval timer, which keeps ticking between waits for one file's lock that
// timed out (two system calls less a tick), and stops when a file is closed.
std::chrono::milliseconds ticking(0);

line_folder* open_folder(const char* queue_name, bool make) {
  // Beside the queue's storage.
  char path[sizeof "/dev/shm/" + NAME_MAX];
  if (!storage_path(queue_name, ".waiting_line", path, sizeof path)) return nullptr;
  if (make && ::mkdir(path, 0700) != 0 && errno != EEXIST) return nullptr;
  const int descriptor = open_own(AT_FDCWD, path, O_RDONLY | O_DIRECTORY, S_IFDIR);
  return descriptor < 0 ? nullptr : new line_folder{descriptor, path};
}

}  // namespace

std::uint64_t program_start_time() { return start_time; }

line_folder* open_line_folder(const char* queue_name) { return open_folder(queue_name, true); }

line_folder* find_line_folder(const char* queue_name) { return open_folder(queue_name, false); }

void close_line_folder(line_folder* folder) {
  ::close(folder->descriptor);
  delete folder;
}

void remove_line_folder(line_folder* folder) {
  // Only the folder held open: rmdir by its name removes neither a link nor a folder holding a
  // file.
  struct stat opened, named;
  if (::fstat(folder->descriptor, &opened) == 0 && ::lstat(folder->path.c_str(), &named) == 0 &&
      opened.st_dev == named.st_dev && opened.st_ino == named.st_ino) {
    ::rmdir(folder->path.c_str());
  }
}

std::vector<std::string> list_line_folder(line_folder* folder) {
  std::vector<std::string> names;
  const int descriptor = ::openat(folder->descriptor, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (descriptor < 0) return names;
  DIR* listing = ::fdopendir(descriptor);
  if (!listing) {
    ::close(descriptor);
    return names;
  }
  while (const dirent* entry = ::readdir(listing)) {
    if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
  }
  ::closedir(listing);
  return names;
}

line_file* create_locked_file(line_folder* folder, const std::string& name) {
  // Made under a name of its own and locked before it is given its place name: a waiter's file
  // found unlocked under a place name belongs to a waiter that died or left.
  const std::string new_name = "new-" + name;
  for (int attempt = 0; attempt < file_making_attempts; ++attempt) {
    if (attempt > 0) yield_processor();
    const int descriptor =
        ::openat(folder->descriptor, new_name.c_str(),
                 O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (descriptor < 0) {
      if (errno != EEXIST) return nullptr;
      ::unlinkat(folder->descriptor, new_name.c_str(), 0);
      continue;
    }
    // Someone removing files of dead waiters may hold the new file's lock for a moment, or have
    // removed it; then it is made again.
    if (lock_byte(descriptor, line_lock::in_line, F_WRLCK, false) &&
        lock_byte(descriptor, line_lock::not_yet_head, F_WRLCK, false) &&
        ::renameat(folder->descriptor, new_name.c_str(), folder->descriptor, name.c_str()) == 0) {
      return new line_file{descriptor};
    }
    ::close(descriptor);
  }
  return nullptr;
}

line_file* open_line_file(line_folder* folder, const std::string& name) {
  const int descriptor = open_own(folder->descriptor, name.c_str(), O_RDWR, S_IFREG);
  return descriptor < 0 ? nullptr : new line_file{descriptor};
}

void close_line_file(line_file* file) {
  if (ticking.count() != 0) {
    set_interval_timer(std::chrono::milliseconds(0));
    ticking = std::chrono::milliseconds(0);
  }
  ::close(file->descriptor);
  delete file;
}

void remove_line_file(line_folder* folder, const std::string& name) {
  ::unlinkat(folder->descriptor, name.c_str(), 0);
}

void release_lock(line_file* file, line_lock lock) {
  lock_byte(file->descriptor, lock, F_UNLCK, false);
}

bool take_free_lock(line_file* file) {
  return lock_byte(file->descriptor, line_lock::in_line, F_WRLCK, false);
}

bool wait_for_free_lock(line_file* file, line_lock lock, std::chrono::milliseconds most) {
  if (ticking != most) {
    catch_ticks();
    set_interval_timer(most);
    ticking = most;
  }
  // Shared, so that two waiters that both wait for one passed waiter both get through.
  // The lock taken in passing is released when the file is closed, at once.
  return lock_byte(file->descriptor, lock, F_RDLCK, true);
}

bool read_line_file(line_file* file, std::size_t offset, void* into, std::size_t size) {
  return ::pread(file->descriptor, into, size, static_cast<off_t>(offset)) ==
         static_cast<ssize_t>(size);
}

void write_line_file(line_file* file, std::size_t offset, const void* from, std::size_t size) {
  // The status bytes are advice to the others: one that cannot be written is left unwritten.
  (void)!::pwrite(file->descriptor, from, size, static_cast<off_t>(offset));
}

std::uint32_t own_process_id() { return static_cast<std::uint32_t>(::getpid()); }

void yield_processor() { ::sched_yield(); }
