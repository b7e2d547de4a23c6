#include "channel/waiting_line.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

#include "channel/send_timing.h"
#include "channel/thread_state.h"

namespace {

using clock = std::chrono::steady_clock;

// A new head looks at the queue again and again without sleeping for a moment: a receiver taking
// the messages makes room within microseconds of the store before, sooner than a sleep ends, and
// one that blocks in its receive takes that store's message at once. Then it looks after pauses
// from the first to the longest, doubling; the longest bounds how late a head that has waited
// long sees room, and each look costs it a wake-up, so it is not shorter. On Windows 15 ms is one
// timer tick.
constexpr std::chrono::milliseconds stay_awake_as_head(2);
constexpr std::chrono::microseconds first_head_pause(10), longest_head_pause(15'000);
constexpr std::chrono::microseconds longest_pause(longest_look_pause);
// A sender outside any line pauses as a sender does that looks again and again.
constexpr std::chrono::microseconds first_unordered_pause(first_look_pause);

// A waiter wakes once a tick: it writes its heartbeat, looks at the queue's name, so that a queue
// removed is seen within a tick whatever stands ahead of it, and at the one ahead. One whose
// process the system says is stopped (on Linux) is passed at once; one that has not written a
// heartbeat for `unmoved_before_passing` (suspended where the system cannot tell it) after 10 to
// 11 s. Each tick costs a waiter a wake-up.
constexpr std::chrono::milliseconds tick(1'000), beat_period(500);
constexpr std::chrono::seconds unmoved_before_passing(10);
// How often the head looks back for a waiter ahead of it that did not say it joined: one that
// was passed and moves again. Listing the folder costs about as much as a look at the queue.
constexpr std::chrono::milliseconds look_back_period(1'000);
// How long the one behind a new head stays awake for it to leave.
constexpr std::chrono::milliseconds stay_awake_behind_head(2);

// A waiter's file: its heartbeat; the mark it leaves for the one behind it; a flag that a waiter
// that joined after it, with an earlier place, sets (the one ahead is then looked for again,
// since the one it waits for may stand ahead of the newcomer too); and a flag that whoever passes
// it sets, so that nobody waits for it again until it moves and clears it.
constexpr std::size_t beat_offset = 0, mark_offset = 8, joined_ahead_offset = 9, passed_offset = 10,
                      status_size = 16;
static_assert(passed_offset == joined_ahead_offset + 1, "the two flags are read at once");
// The one ahead left as the head: the one behind it is the head now.
constexpr char handed_on = 'H';
// The one ahead left by a failure that every sender of the queue meets alike (the queue removed,
// a dead lock holder): everyone behind waits unordered and meets it on their own.
constexpr char unordered = 'U';

// The process id at the end of a waiter's name, "...-PLACE-ID" with ID in 8 hexadecimal digits.
std::uint32_t process_of(const std::string& name) {
  if (name.size() < 8) return 0;
  return static_cast<std::uint32_t>(std::strtoul(name.c_str() + name.size() - 8, nullptr, 16));
}

// Whether the system says that the waiter of the file `name` is stopped.
bool waiter_is_stopped(const std::string& name) {
  return look_up_thread_state(static_cast<long>(process_of(name))) == thread_state::stopped;
}

std::chrono::microseconds doubled(std::chrono::microseconds pause,
                                  std::chrono::microseconds longest) {
  return std::min(pause * 2, longest);
}

}  // namespace

waiting_line::waiting_line(const char* queue_name, std::uint64_t device, std::uint64_t file,
                           std::uint64_t start_time)
    : head_pause_(first_head_pause), unordered_pause_(first_unordered_pause) {
  queue_.device = device;
  queue_.file = file;
  char prefix[48], place[32];
  std::snprintf(prefix, sizeof prefix, "%016" PRIx64 "-%016" PRIx64 "-", device, file);
  std::snprintf(place, sizeof place, "%016" PRIx64 "-%08" PRIx32, start_time, own_process_id());
  prefix_ = prefix;
  own_name_ = prefix_ + place;
  folder_ = open_line_folder(queue_name);
  if (!folder_) return;
  char path[512];
  if (storage_path(queue_name, "", path, sizeof path)) queue_path_ = path;
  own_ = create_locked_file(folder_, own_name_);
  if (!own_) return;
  const char status[status_size] = {};
  write_line_file(own_, 0, status, sizeof status);
  tell_nearest_behind();
  last_beat_ = last_look_back_ = clock::now();
  if (find_one_ahead()) {
    standing_ = standing::waiting;
  } else {
    become_head();
  }
}

waiting_line::~waiting_line() {
  leave(given_up_ || standing_ != standing::head ? unordered : handed_on);
  if (!folder_) return;
  if (given_up_ && queue_removed()) remove_folder_if_last();
  close_line_folder(folder_);
}

bool waiting_line::wait_for_turn() {
  if (standing_ == standing::unordered) return pause_unordered(), false;
  if (standing_ == standing::head) {
    beat_if_due();
    if (!someone_joined_ahead() && clock::now() - last_look_back_ < look_back_period) {
      return pause_as_head(), false;
    }
    last_look_back_ = clock::now();
    if (!find_one_ahead()) return pause_as_head(), false;
    standing_ = standing::waiting;
  }
  for (;;) {
    // First for the one ahead to become the head (or leave, or die), then for it to leave.
    const line_lock awaited = ahead_is_head_ ? line_lock::in_line : line_lock::not_yet_head;
    if (wait_for_free_lock(ahead_, awaited, tick)) {
      ahead_is_head_ = true;
      if (awaited == line_lock::not_yet_head && !ahead_left_soon()) continue;
      char mark = 0;
      read_line_file(ahead_, mark_offset, &mark, sizeof mark);
      close_line_file(ahead_);
      ahead_ = nullptr;
      if (mark == unordered) {
        leave(unordered);
        return true;
      }
      // A mark of nothing is a waiter that died: the nearest live one ahead of it is waited for.
      if ((mark == handed_on && !someone_joined_ahead()) || !find_one_ahead()) break;
      continue;
    }
    // A tick.
    beat_if_due();
    if (queue_removed()) {
      leave(unordered);
      return true;
    }
    if (someone_joined_ahead()) {
      close_line_file(ahead_);
      ahead_ = nullptr;
    } else if (ahead_is_stuck()) {
      pass_one_ahead();
    } else {
      continue;
    }
    if (!find_one_ahead()) break;
  }
  become_head();
  return true;
}

void waiting_line::become_head() {
  standing_ = standing::head;
  head_pause_ = first_head_pause;
  head_since_ = last_look_back_ = clock::now();
  release_lock(own_, line_lock::not_yet_head);
}

// Whether the one ahead, which has just become the head, leaves within a moment: a head that
// finds room stores within microseconds, and the one behind it, awake already, takes over at
// once rather than after the wake-up that its leaving would cost. A head that stays longer is
// waited for.
bool waiting_line::ahead_left_soon() {
  const auto until = clock::now() + stay_awake_behind_head;
  do {
    char mark = 0;
    read_line_file(ahead_, mark_offset, &mark, sizeof mark);
    if (mark != 0 || take_free_lock(ahead_)) return true;
    yield_processor();
  } while (clock::now() < until);
  return false;
}

// Finds the nearest live waiter ahead of this one that was not passed, removing the files of dead
// ones on the way, and waits for it from then on; false when there is none. One that the system
// says is stopped is passed, and marked so.
bool waiting_line::find_one_ahead() {
  std::vector<std::string> ahead;
  for (std::string& name : list_line_folder(folder_)) {
    if (name.compare(0, prefix_.size(), prefix_) == 0 && name < own_name_) {
      ahead.push_back(std::move(name));
    }
  }
  std::sort(ahead.begin(), ahead.end(), std::greater<>());
  for (const std::string& name : ahead) {
    line_file* other = open_line_file(folder_, name);
    // Anything that is not a waiter's file of this user's is passed over, never waited for.
    if (!other) continue;
    if (take_free_lock(other)) {
      remove_line_file(folder_, name);
      close_line_file(other);
      continue;
    }
    char passed = 0;
    read_line_file(other, passed_offset, &passed, sizeof passed);
    if (!passed && waiter_is_stopped(name)) {
      passed = 1;
      write_line_file(other, passed_offset, &passed, sizeof passed);
    }
    if (passed) {
      close_line_file(other);
      continue;
    }
    ahead_ = other;
    ahead_is_head_ = false;
    ahead_name_ = name;
    ahead_beat_ = 0;
    read_line_file(ahead_, beat_offset, &ahead_beat_, sizeof ahead_beat_);
    ahead_beat_seen_ = clock::now();
    return true;
  }
  return false;
}

// Whether the one ahead is to be passed: another waiter passed it already, the system says that
// its process is stopped, or it has not written a heartbeat for `unmoved_before_passing`.
bool waiting_line::ahead_is_stuck() {
  unsigned char status[status_size] = {};
  read_line_file(ahead_, 0, status, sizeof status);
  if (status[passed_offset] != 0 || waiter_is_stopped(ahead_name_)) return true;
  std::uint64_t beat;
  std::memcpy(&beat, status + beat_offset, sizeof beat);
  const auto now = clock::now();
  if (beat != ahead_beat_) {
    ahead_beat_ = beat;
    ahead_beat_seen_ = now;
    return false;
  }
  return now - ahead_beat_seen_ >= unmoved_before_passing;
}

// Passes the one ahead, marking it so that those behind do not wait for it again.
void waiting_line::pass_one_ahead() {
  const char passed = 1;
  write_line_file(ahead_, passed_offset, &passed, sizeof passed);
  close_line_file(ahead_);
  ahead_ = nullptr;
}

// Whether a waiter joined ahead of this one since it last looked; the flag is cleared. A waiter
// that was passed and moves again clears that mark too and tells the nearest one behind it, as a
// newcomer does: it keeps its place.
bool waiting_line::someone_joined_ahead() {
  char flags[2] = {};  // joined ahead, passed
  read_line_file(own_, joined_ahead_offset, flags, sizeof flags);
  if (flags[1] != 0) {
    const char cleared = 0;
    write_line_file(own_, passed_offset, &cleared, sizeof cleared);
    tell_nearest_behind();
  }
  if (flags[0] == 0) return false;
  const char cleared = 0;
  write_line_file(own_, joined_ahead_offset, &cleared, sizeof cleared);
  return true;
}

// Tells the nearest live waiter behind this one that someone joined ahead of it, so that it looks
// for the one ahead again. Files of waiters that died, of this line or of lines of queues gone,
// are removed on the way.
void waiting_line::tell_nearest_behind() {
  std::string nearest_behind;
  for (const std::string& name : list_line_folder(folder_)) {
    const bool in_line = name.compare(0, prefix_.size(), prefix_) == 0;
    if (in_line && name <= own_name_) continue;
    if (line_file* other = open_line_file(folder_, name)) {
      if (take_free_lock(other)) {
        remove_line_file(folder_, name);
      } else if (in_line && (nearest_behind.empty() || name < nearest_behind)) {
        nearest_behind = name;
      }
      close_line_file(other);
    }
  }
  if (line_file* behind =
          nearest_behind.empty() ? nullptr : open_line_file(folder_, nearest_behind)) {
    const char joined = 1;
    write_line_file(behind, joined_ahead_offset, &joined, sizeof joined);
    close_line_file(behind);
  }
}

// Whether the queue's name leads to nothing any more.
bool waiting_line::queue_removed() const {
  return !queue_path_.empty() &&
         find_storage_under_name(queue_path_.c_str(), queue_) == name_target::none;
}

void waiting_line::leave(char mark) {
  if (ahead_) close_line_file(ahead_);
  ahead_ = nullptr;
  standing_ = standing::unordered;
  if (!own_) return;
  // The one behind, woken by the close, reads the mark from its own descriptor; a file found
  // unlocked before its name is gone is removed by whoever finds it.
  write_line_file(own_, mark_offset, &mark, sizeof mark);
  close_line_file(own_);
  own_ = nullptr;
  yield_processor();
  remove_line_file(folder_, own_name_);
}

// Removes the line's folder when nobody is in it any more, removing the files of waiters that
// died first. Each waiter leaving a queue removed comes here after its own file is gone, so the
// last of them finds the folder empty; rmdir leaves a folder that still holds a file.
void waiting_line::remove_folder_if_last() {
  for (const std::string& name : list_line_folder(folder_)) {
    // A file gone meanwhile was removed by the one leaving; anything not a waiter's file keeps
    // the folder.
    line_file* other = open_line_file(folder_, name);
    if (!other) continue;
    const bool left = take_free_lock(other);
    if (left) remove_line_file(folder_, name);
    close_line_file(other);
    if (!left) return;
  }
  remove_line_folder(folder_);
}

void waiting_line::beat_if_due() {
  const auto now = clock::now();
  if (now - last_beat_ < beat_period) return;
  last_beat_ = now;
  ++beats_;
  write_line_file(own_, beat_offset, &beats_, sizeof beats_);
}

void waiting_line::pause_as_head() {
  if (clock::now() - head_since_ < stay_awake_as_head) return yield_processor();
  std::this_thread::sleep_for(head_pause_);
  head_pause_ = doubled(head_pause_, longest_head_pause);
}

void waiting_line::pause_unordered() {
  std::this_thread::sleep_for(unordered_pause_);
  unordered_pause_ = doubled(unordered_pause_, longest_pause);
}

void remove_waiting_line(const char* queue_name) {
  line_folder* folder = find_line_folder(queue_name);
  if (!folder) return;
  for (const std::string& name : list_line_folder(folder)) remove_line_file(folder, name);
  remove_line_folder(folder);
  close_line_folder(folder);
}
