#include "channel/waiting_line_files.h"

#include <windows.h>

#include <string>

#include "channel/queue_storage.h"
#include "channel/waiting_line.h"

struct line_folder {
  std::string path;
};

struct line_file {
  HANDLE file;
  std::string path;
  // The thread that waits for the lock, on a handle of its own, since a synchronous handle's
  // reads would wait behind its lock request; and the event it sets when it got the lock.
  HANDLE waiter = nullptr, got_lock = nullptr;
  line_lock waited_for = line_lock::in_line;
  OVERLAPPED waiter_at{};
  HANDLE waiter_file = INVALID_HANDLE_VALUE;
};

namespace {

// LockFileEx locks also block reads and writes of their range, so the locks lie beyond the
// status bytes, past the end of the file: a byte each.
DWORD offset_of(line_lock lock) { return lock == line_lock::in_line ? 0x10000 : 0x10001; }

std::uint64_t read_performance_counter() {
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return static_cast<std::uint64_t>(now.QuadPart);
}

// Read before WinMain, so that a sender's place is the moment it started, not the moment it
// found the queue full.
const std::uint64_t start_time = read_performance_counter();

// Files are opened sharing everything, so that a file can be renamed and removed while others
// look at it; links are opened as themselves and then refused.
HANDLE open_shared(const std::string& path, DWORD access, DWORD disposition) {
  return CreateFileA(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     nullptr, disposition, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                     nullptr);
}

bool is_plain_file(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION information;
  return GetFileType(file) == FILE_TYPE_DISK && GetFileInformationByHandle(file, &information) &&
         !(information.dwFileAttributes &
           (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT));
}

bool lock(HANDLE file, line_lock which, DWORD flags, OVERLAPPED& at) {
  at = OVERLAPPED{};
  at.Offset = offset_of(which);
  return LockFileEx(file, flags, 0, 1, 0, &at) != 0;
}

// A folder, not a link (a junction or a symbolic link) to one.
bool is_plain_folder(const std::string& path) {
  const DWORD attributes = GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
         !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

line_folder* open_folder(const char* queue_name, bool make) {
  // Beside the queue's storage, in the folder where the library keeps it.
  char path[MAX_PATH];
  if (!storage_path(queue_name, ".waiting_line", path, sizeof path)) return nullptr;
  if (make) CreateDirectoryA(path, nullptr);
  return is_plain_folder(path) ? new line_folder{path} : nullptr;
}

DWORD WINAPI wait_for_lock(void* argument) {
  auto* file = static_cast<line_file*>(argument);
  lock(file->waiter_file, file->waited_for, 0, file->waiter_at);
  SetEvent(file->got_lock);
  return 0;
}

}  // namespace

std::uint64_t program_start_time() { return start_time; }

line_folder* open_line_folder(const char* queue_name) { return open_folder(queue_name, true); }

line_folder* find_line_folder(const char* queue_name) { return open_folder(queue_name, false); }

void close_line_folder(line_folder* folder) { delete folder; }

void remove_line_folder(line_folder* folder) {
  // RemoveDirectory removes neither a folder holding a file nor, once refused as a link, a link.
  if (is_plain_folder(folder->path)) RemoveDirectoryA(folder->path.c_str());
}

std::vector<std::string> list_line_folder(line_folder* folder) {
  std::vector<std::string> names;
  WIN32_FIND_DATAA found;
  const HANDLE listing = FindFirstFileA((folder->path + "\\*").c_str(), &found);
  if (listing == INVALID_HANDLE_VALUE) return names;
  do {
    if (found.cFileName[0] != '.') names.emplace_back(found.cFileName);
  } while (FindNextFileA(listing, &found));
  FindClose(listing);
  return names;
}

line_file* create_locked_file(line_folder* folder, const std::string& name) {
  // Made under a name of its own and locked before it is given its place name: a waiter's file
  // found unlocked under a place name belongs to a waiter that died or left.
  const std::string new_path = folder->path + "\\new-" + name, path = folder->path + "\\" + name;
  for (int attempt = 0; attempt < file_making_attempts; ++attempt) {
    if (attempt > 0) yield_processor();
    const HANDLE file = open_shared(new_path, GENERIC_READ | GENERIC_WRITE | DELETE, CREATE_NEW);
    if (file == INVALID_HANDLE_VALUE) {
      if (GetLastError() != ERROR_FILE_EXISTS) return nullptr;
      DeleteFileA(new_path.c_str());
      continue;
    }
    OVERLAPPED at;
    // Someone removing files of dead waiters may hold the new file's lock for a moment, or have
    // removed it; then it is made again.
    constexpr DWORD now = LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY;
    if (lock(file, line_lock::in_line, now, at) && lock(file, line_lock::not_yet_head, now, at) &&
        MoveFileExA(new_path.c_str(), path.c_str(), 0)) {
      return new line_file{file, path};
    }
    CloseHandle(file);
  }
  return nullptr;
}

line_file* open_line_file(line_folder* folder, const std::string& name) {
  const std::string path = folder->path + "\\" + name;
  const HANDLE file = open_shared(path, GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING);
  if (file == INVALID_HANDLE_VALUE) return nullptr;
  if (!is_plain_file(file)) {
    CloseHandle(file);
    return nullptr;
  }
  return new line_file{file, path};
}

void close_line_file(line_file* file) {
  // A thread still waiting for the lock keeps its handle and the file's record: they are left to
  // the end of the process.
  if (file->waiter && WaitForSingleObject(file->got_lock, 0) != WAIT_OBJECT_0) {
    CloseHandle(file->file);
    return;
  }
  if (file->waiter) {
    WaitForSingleObject(file->waiter, INFINITE);
    CloseHandle(file->waiter);
  }
  if (file->got_lock) CloseHandle(file->got_lock);
  if (file->waiter_file != INVALID_HANDLE_VALUE) CloseHandle(file->waiter_file);
  CloseHandle(file->file);
  delete file;
}

void remove_line_file(line_folder* folder, const std::string& name) {
  DeleteFileA((folder->path + "\\" + name).c_str());
}

void release_lock(line_file* file, line_lock which) {
  OVERLAPPED at{};
  at.Offset = offset_of(which);
  UnlockFileEx(file->file, 0, 1, 0, &at);
}

bool take_free_lock(line_file* file) {
  OVERLAPPED at;
  return lock(file->file, line_lock::in_line, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY,
              at);
}

bool wait_for_free_lock(line_file* file, line_lock which, std::chrono::milliseconds most) {
  // A wait for the other lock follows a wait that ended.
  if (file->waiter && file->waited_for != which) {
    WaitForSingleObject(file->waiter, INFINITE);
    CloseHandle(file->waiter);
    file->waiter = nullptr;
    ResetEvent(file->got_lock);
  }
  file->waited_for = which;
  if (!file->waiter) {
    // Shared, so that two waiters that both wait for one passed waiter both get through.
    if (file->waiter_file == INVALID_HANDLE_VALUE) {
      file->waiter_file = open_shared(file->path, GENERIC_READ, OPEN_EXISTING);
    }
    // A file already gone belonged to a waiter that left.
    if (file->waiter_file == INVALID_HANDLE_VALUE) return true;
    if (!file->got_lock) file->got_lock = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!file->got_lock) return true;
    file->waiter = CreateThread(nullptr, 64 * 1024, wait_for_lock, file,
                                STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (!file->waiter) return true;
  }
  return WaitForSingleObject(file->got_lock, static_cast<DWORD>(most.count())) == WAIT_OBJECT_0;
}

bool read_line_file(line_file* file, std::size_t offset, void* into, std::size_t size) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  DWORD got = 0;
  return ReadFile(file->file, into, static_cast<DWORD>(size), &got, &at) && got == size;
}

void write_line_file(line_file* file, std::size_t offset, const void* from, std::size_t size) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  DWORD put = 0;
  WriteFile(file->file, from, static_cast<DWORD>(size), &put, &at);
}

std::uint32_t own_process_id() { return GetCurrentProcessId(); }

void yield_processor() { SwitchToThread(); }
