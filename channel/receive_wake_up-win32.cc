#include "channel/receive_wake_up.h"

#include <cstring>

#include "channel/queue_header.h"
#include "channel/spin_word-win32.h"

// The library's emulated receive condition: an entry lock of the spin word's kind, a command word
// and a count of waiters, acted on here as the library's spin_condition does
// (boost/interprocess/sync/spin/condition.hpp): notify takes the entry lock, gives no wake-up when
// nobody waits, and sets the command word from SLEEP to NOTIFY_ONE; the waiter that takes the
// wake-up frees the entry lock (do_timed_wait). Each step is given up after 2 s.

namespace {

using namespace queue_layout;

constexpr std::size_t entry_lock_offset = field::receive_condition;
constexpr std::size_t command_offset = field::receive_condition + 4;
constexpr std::size_t waiters_offset = field::receive_condition + 8;
constexpr LONG command_sleep = 0, command_notify_one = 1;

}  // namespace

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
