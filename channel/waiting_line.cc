#include "channel/waiting_line.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <functional>
#include <thread>

#include "channel/send_timing.h"

namespace {

using clock = std::chrono::steady_clock;

// A new head looks at the queue again and again without sleeping for a moment: a receiver taking
// the messages makes room within microseconds of the store before, sooner than a sleep ends, and
// one that blocks in its receive takes that store's message at once. Then it looks after pauses
// from the first to the longest, doubling; the longest bounds how late a head that has waited
// long sees room, and each look costs it a wake-up (on a virtual machine about 0.1 ms of
// processor time): 67 a second are 0.6 to 0.8% of one processor. On Windows 15 ms is one timer
// tick.
constexpr std::chrono::milliseconds stay_awake_as_head(2);
constexpr std::chrono::microseconds first_head_pause(10), longest_head_pause(15'000);
constexpr std::chrono::microseconds longest_pause(longest_look_pause);
// A sender outside any line pauses as a sender does that looks again and again.
constexpr std::chrono::microseconds first_unordered_pause(first_look_pause);

// A waiter wakes once a tick, writes its heartbeat, and looks at the heartbeat of the one ahead:
// one that has not moved for `ticks_before_passing` ticks (stopped, or suspended in a debugger)
// is passed, after 10 to 15 s. Each tick costs a waiter a wake-up (about 80 us of processor time),
// so ticks are rare.
constexpr std::chrono::milliseconds tick(5'000), beat_period(1'000);
constexpr int ticks_before_passing = 2;
// How often the head looks back for a waiter ahead of it that did not say it joined: one that
// was passed and moves again. Listing the folder costs about as much as a look at the queue.
constexpr std::chrono::milliseconds look_back_period(1'000);
// How long the one behind a new head stays awake for it to leave.
constexpr std::chrono::milliseconds stay_awake_behind_head(2);

// A waiter's file: its heartbeat, the mark it leaves for the one behind it, and a flag that a
// waiter that joined after it, with an earlier place, sets: the one ahead is then looked for
// again, since the one it waits for may stand ahead of the newcomer too.
constexpr std::size_t beat_offset = 0, mark_offset = 8, joined_ahead_offset = 9;
// The one ahead left as the head: the one behind it is the head now.
constexpr char handed_on = 'H';
// The one ahead left by a failure that every sender of the queue meets alike (the queue removed,
// a dead lock holder): everyone behind waits unordered and meets it on their own.
constexpr char unordered = 'U';

std::chrono::microseconds doubled(std::chrono::microseconds pause,
                                  std::chrono::microseconds longest) {
  return std::min(pause * 2, longest);
}

}  // namespace

waiting_line::waiting_line(const char* queue_name, std::uint64_t device, std::uint64_t file,
                           std::uint64_t start_time)
    : head_pause_(first_head_pause), unordered_pause_(first_unordered_pause) {
  char prefix[48], place[32];
  std::snprintf(prefix, sizeof prefix, "%016" PRIx64 "-%016" PRIx64 "-", device, file);
  std::snprintf(place, sizeof place, "%016" PRIx64 "-%08" PRIx32, start_time, own_process_id());
  prefix_ = prefix;
  own_name_ = prefix_ + place;
  folder_ = open_line_folder(queue_name);
  if (!folder_) return;
  own_ = create_locked_file(folder_, own_name_);
  if (!own_) return;
  const char status[joined_ahead_offset + 1] = {};
  write_line_file(own_, 0, status, sizeof status);
  // Files of waiters that died, of this line or of lines of queues gone, are removed; the nearest
  // live waiter behind this one is told that it joined.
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
  last_beat_ = last_look_back_ = clock::now();
  if (find_one_ahead()) {
    standing_ = standing::waiting;
  } else {
    become_head();
  }
}

waiting_line::~waiting_line() {
  leave(given_up_ || standing_ != standing::head ? unordered : handed_on);
  if (folder_) close_line_folder(folder_);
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
    beat_if_due();
    if (someone_ahead_moved()) continue;
    passed_.push_back(ahead_name_);
    close_line_file(ahead_);
    ahead_ = nullptr;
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
// ones on the way, and waits for it from then on; false when there is none.
bool waiting_line::find_one_ahead() {
  std::vector<std::string> ahead;
  for (std::string& name : list_line_folder(folder_)) {
    if (name.compare(0, prefix_.size(), prefix_) == 0 && name < own_name_ &&
        std::find(passed_.begin(), passed_.end(), name) == passed_.end()) {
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
    ahead_ = other;
    ahead_is_head_ = false;
    ahead_name_ = name;
    ahead_beat_ = 0;
    read_line_file(ahead_, beat_offset, &ahead_beat_, sizeof ahead_beat_);
    ticks_unmoved_ = 0;
    return true;
  }
  return false;
}

// Whether the one ahead has written a heartbeat lately.
bool waiting_line::someone_ahead_moved() {
  std::uint64_t beat = 0;
  read_line_file(ahead_, beat_offset, &beat, sizeof beat);
  if (beat != ahead_beat_) {
    ahead_beat_ = beat;
    ticks_unmoved_ = 0;
    return true;
  }
  return ++ticks_unmoved_ < ticks_before_passing;
}

// Whether a waiter joined ahead of this one since it last looked; the flag is cleared.
bool waiting_line::someone_joined_ahead() {
  char joined = 0;
  read_line_file(own_, joined_ahead_offset, &joined, sizeof joined);
  if (!joined) return false;
  joined = 0;
  write_line_file(own_, joined_ahead_offset, &joined, sizeof joined);
  return true;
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
