#pragma once

#include <windows.h>

#include <cstdint>
#include <cstring>

// The library's spin words on Windows (its lock, and its emulated condition's entry lock and
// command), for the lock and the wake-up that act on them.

inline volatile LONG* word_at(unsigned char* at) { return reinterpret_cast<volatile LONG*>(at); }

inline std::uint32_t copied_word(const unsigned char* at) {
  std::uint32_t value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

// Sets the word from `from` to `to`, trying until `deadline` (tick counts) with growing pauses.
inline bool exchange_until(volatile LONG* word, LONG from, LONG to, ULONGLONG deadline) {
  for (DWORD pause = 0;; pause = pause < 8 ? pause + 1 : pause) {
    if (InterlockedCompareExchange(word, to, from) == from) return true;
    if (GetTickCount64() >= deadline) return false;
    Sleep(pause == 0 ? 0 : 1);
  }
}
