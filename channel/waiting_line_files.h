#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "channel/queue_storage.h"

// The system's part of the waiting line (waiting_line-posix.cc, waiting_line-win32.cc): a folder
// of this user's and its files, locked in a way that the system releases when their holder dies.
// None of these throws.

struct line_folder;
struct line_file;

// Opens the folder of the lines of the queue `queue_name`, beside the queue's storage, making it
// when it is missing. Nothing when it is not a folder of this user's that nobody else may write
// to: a link, a file of another kind, another user's folder.
line_folder* open_line_folder(const char* queue_name);
// Opens the folder as open_line_folder does, but never makes it: nothing when it is missing.
line_folder* find_line_folder(const char* queue_name);
void close_line_folder(line_folder* folder);

// Removes the folder, which stays open, when it is empty and still lies under its name.
void remove_line_folder(line_folder* folder);

// The names in the folder, in no order.
std::vector<std::string> list_line_folder(line_folder* folder);

// The two locks of a waiter's file: one held while it is in the line, one while it is in the line
// and not yet its head, which lets the one behind it wake early.
enum class line_lock { in_line, not_yet_head };

// Makes a file under `name`, holding both its locks from the moment it has its name. Nothing on
// failure.
line_file* create_locked_file(line_folder* folder, const std::string& name);

// How often create_locked_file makes its file again, giving up the processor in between: when
// many join at once, the others removing files of dead waiters may each take the lock of its new
// file for a moment, or remove it, before it is locked and named.
inline constexpr int file_making_attempts = 32;

// Releases one of the locks of a file made by create_locked_file.
void release_lock(line_file* file, line_lock lock);

// Opens the file `name` to look at its lock and bytes; nothing when it is gone, or is not an
// ordinary file of this user's (a link, a FIFO, another user's file), which is never written.
line_file* open_line_file(line_folder* folder, const std::string& name);
void close_line_file(line_file* file);

// Removes the name `name` from the folder.
void remove_line_file(line_folder* folder, const std::string& name);

// Takes the file's in-line lock without waiting and keeps it: true when nobody held it.
bool take_free_lock(line_file* file);

// Waits at most `most` for one of the file's locks to be free, taking it in passing (closing the
// file releases it): true when it was free. A wait that timed out goes on at the next call.
bool wait_for_free_lock(line_file* file, line_lock lock, std::chrono::milliseconds most);

// Reads or writes bytes of the file's status, which lies outside the locked range.
bool read_line_file(line_file* file, std::size_t offset, void* into, std::size_t size);
void write_line_file(line_file* file, std::size_t offset, const void* from, std::size_t size);

// This process's id, part of its place.
std::uint32_t own_process_id();

// Gives up the processor, so that a waiter woken by this process's leaving runs at once.
void yield_processor();
