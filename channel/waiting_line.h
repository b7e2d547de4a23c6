#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "channel/waiting_line_files.h"

// The line of senders that found one queue full: each stores only when it is at the line's head,
// so that senders store in the order they started. The line is a folder beside the queue's
// storage holding one locked file per waiter, named by its place; a waiter waits for the locks of
// the nearest one ahead of it, which that one releases when it becomes the head and when it
// leaves, and the system when it dies. Senders that cannot join (the folder belongs to another
// user or is not a folder this build makes) wait unordered, with the pauses of a sender outside
// any line.
class waiting_line {
 public:
  // Joins the line of the queue named `queue_name` whose storage is the file `file` on the device
  // `device` (as storage_facts gives them), at the place of a process started at `start_time`
  // (program_start_time()). Throws nothing: a line that cannot be joined is waited in unordered.
  waiting_line(const char* queue_name, std::uint64_t device, std::uint64_t file,
               std::uint64_t start_time);
  // Leaves the line: a waiter leaving as its head hands it on, one that gave up (the queue
  // removed or failed) lets everyone behind it wait unordered, as each then fails alike. The last
  // to leave the line of a queue removed removes the line's folder.
  ~waiting_line();
  waiting_line(const waiting_line&) = delete;
  waiting_line& operator=(const waiting_line&) = delete;

  // Returns when this sender should look at the queue again: at the head of the line after one
  // pause (none but a yield of the processor for its first 2 ms as the head, then from 10 us
  // doubling to 15 ms while the queue stays full), otherwise as soon as the one ahead of it has
  // left or is passed (stopped, or not moved for 10 s), or within a second of the queue's
  // removal. True when it waited for its turn rather than pausing. Throws nothing.
  bool wait_for_turn();

  // Says that this sender ends without storing, for a reason that those behind it would meet too
  // (the queue removed or failed): as it leaves, they stop waiting in order.
  void give_up() { given_up_ = true; }

 private:
  enum class standing { unordered, waiting, head };

  bool find_one_ahead();
  bool ahead_is_stuck();
  void pass_one_ahead();
  bool someone_joined_ahead();
  void tell_nearest_behind();
  void become_head();
  bool ahead_left_soon();
  bool queue_removed() const;
  void leave(char mark);
  void remove_folder_if_last();
  void beat_if_due();
  void pause_as_head();
  void pause_unordered();

  bool given_up_ = false;
  line_folder* folder_ = nullptr;
  line_file* own_ = nullptr;
  standing standing_ = standing::unordered;
  std::string prefix_, own_name_;
  // The queue's storage: its name's path and what tells it from any other.
  std::string queue_path_;
  storage_facts queue_;
  // The one ahead that this waiter waits for, its last heartbeat seen and since when.
  line_file* ahead_ = nullptr;
  bool ahead_is_head_ = false;
  std::string ahead_name_;
  std::uint64_t ahead_beat_ = 0;
  std::chrono::steady_clock::time_point ahead_beat_seen_;
  std::uint64_t beats_ = 0;
  std::chrono::steady_clock::time_point last_beat_, last_look_back_, head_since_;
  std::chrono::microseconds head_pause_, unordered_pause_;
};

// Removes the line's folder of the queue `queue_name` with every file in it, for a receiver that
// removes its queue, whose waiting senders then all end: only a folder of this user's that is not
// a link, and nothing through a link. Throws nothing.
void remove_waiting_line(const char* queue_name);

// The moment this process started, read from the system's monotonic clock by a static initialiser
// (nanoseconds on Linux, performance counter ticks on Windows): the waiter's place in any line.
std::uint64_t program_start_time();
