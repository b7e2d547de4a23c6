#include "channel/queue_lock.h"

#include <windows.h>

#include "channel/spin_word-win32.h"

// The library's lock on Windows is its spin word (0 free, 1 held), taken and released here on its
// word as the library's spin_mutex does (boost/interprocess/sync/spin/mutex.hpp: a
// compare-exchange of 0 to 1, with yields between tries, and of 1 to 0), with waits that end.

using namespace queue_layout;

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
