#include "channel/queue_lock.h"

#include <windows.h>

#include <cstring>

// The library's lock on Windows is its spin word (0 free, 1 held); its receive condition the
// library's emulated one: an entry lock of the same kind, a command word and a count of waiters.
// Both are taken and released here on their words as the library does, with waits that end.
// Each step and the Boost 1.81 code it follows (boost/interprocess/sync/):
//   take, release    spin/mutex.hpp, spin_mutex: lock's compare-exchange of 0 to 1 with yields,
//                    unlock's compare-exchange of 1 to 0
//   wake-up          spin/condition.hpp, spin_condition::notify(command): the entry lock taken,
//                    no wake-up when nobody waits, the command word set from SLEEP to NOTIFY_ONE;
//                    the waiter that takes it frees the entry lock (do_timed_wait)

namespace {

using namespace queue_layout;

constexpr std::size_t entry_lock_offset = field::receive_condition;
constexpr std::size_t command_offset = field::receive_condition + 4;
constexpr std::size_t waiters_offset = field::receive_condition + 8;
constexpr LONG command_sleep = 0, command_notify_one = 1;

volatile LONG* word_at(unsigned char* at) { return reinterpret_cast<volatile LONG*>(at); }

std::uint32_t copied_word(const unsigned char* at) {
  std::uint32_t value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

// Sets the word from `from` to `to`, trying until `deadline` (tick counts) with growing pauses.
bool exchange_until(volatile LONG* word, LONG from, LONG to, ULONGLONG deadline) {
  for (DWORD pause = 0;; pause = pause < 8 ? pause + 1 : pause) {
    if (InterlockedCompareExchange(word, to, from) == from) return true;
    if (GetTickCount64() >= deadline) return false;
    Sleep(pause == 0 ? 0 : 1);
  }
}

}  // namespace

queue_lock::queue_lock(unsigned char* header) : lock_(header + field::lock) {}

lock_outcome queue_lock::take(std::chrono::milliseconds longest) {
  if (InterlockedCompareExchange(word_at(lock_), 1, 0) == 0) return lock_outcome::taken;
  const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(longest.count());
  return exchange_until(word_at(lock_), 0, 1, deadline) ? lock_outcome::taken : lock_outcome::held;
}

void queue_lock::release() { InterlockedCompareExchange(word_at(lock_), 0, 1); }

lock_look look_at_lock(const unsigned char* header) {
  const std::uint32_t word = copied_word(header + field::lock);
  return {read_spin_word(word), false, word};
}

// Windows names no holder in the library's spin word.
bool thread_exists(long) { return true; }

bool receive_condition_is_known(const unsigned char* header_copy) {
  return copied_word(header_copy + entry_lock_offset) <= 1 &&
         copied_word(header_copy + command_offset) <= 2;
}

bool receive_wake_up_pending(const unsigned char* header) {
  // A notify holds the entry lock from the moment it gives a wake-up until a waiter takes it, and
  // happens only while the header counts a waiting receiver.
  std::size_t blocked;
  std::memcpy(&blocked, header + field::blocked_receivers, sizeof blocked);
  return blocked != 0 && copied_word(header + entry_lock_offset) != 0;
}

void wake_receiver(unsigned char* header, bool) {
  // As the library's notify, but each step given up after 2 s: a receiver that died while it
  // waited never takes its wake-up, and the library's notify would wait for it for ever.
  const ULONGLONG deadline = GetTickCount64() + 2000;
  volatile LONG* entry_lock = word_at(header + entry_lock_offset);
  if (!exchange_until(entry_lock, 0, 1, deadline)) return;
  if (*word_at(header + waiters_offset) == 0 ||
      !exchange_until(word_at(header + command_offset), command_sleep, command_notify_one,
                      deadline)) {
    InterlockedCompareExchange(entry_lock, 0, 1);
    return;
  }
  // The waiter that takes the wake-up releases the entry lock, as the library's waiters do.
}

void wake_everyone_waiting(unsigned char*) {}
