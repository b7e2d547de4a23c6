#include "channel/lock_words.h"

namespace {

// glibc's kinds of mutex (pthread_mutex_init), and its marks in the words.
constexpr std::uint32_t kind_process_shared = 128, kind_robust = 16;
// Elision (glibc's PTHREAD_MUTEX_ELISION_NP and _NO_ELISION_NP) changes nothing on the words: an
// elided lock leaves them as they are, and any write to the futex word ends its transaction.
constexpr std::uint32_t kind_elision = 256, kind_no_elision = 512;
constexpr std::uint32_t futex_owner_died = 0x40000000u, futex_thread_mask = 0x3fffffffu;
constexpr std::uint32_t owner_not_recoverable = 0x7ffffffeu;

}  // namespace

bool mutex_is_robust(const mutex_words& words) {
  return words.kind == (kind_process_shared | kind_robust);
}

std::uint32_t mutex_holder(const mutex_words& words) {
  return mutex_is_robust(words) ? words.word & futex_thread_mask : words.owner;
}

bool mutex_records_holder(const mutex_words& words) {
  return mutex_is_robust(words) || (words.kind & kind_elision) == 0;
}

lock_condition read_mutex_words(const mutex_words& words, bool (*exists)(long id)) {
  if (mutex_is_robust(words)) {
    if (words.owner == owner_not_recoverable) return lock_condition::not_recoverable;
    if (words.word & futex_owner_died) return lock_condition::holder_died;
    if (words.word == 0) return lock_condition::free;
    const std::uint32_t thread = mutex_holder(words);
    // A word of FUTEX_WAITERS alone names thread 0, which no holder is.
    if (thread == 0 || !exists(static_cast<long>(thread))) {
      return lock_condition::held_by_no_thread;
    }
    return lock_condition::held;
  }
  if ((words.kind & ~(kind_elision | kind_no_elision)) == kind_process_shared) {
    // glibc's plain lock: 0 free, 1 held, 2 held with waiters.
    if (words.word == 0) return lock_condition::free;
    return words.word <= 2 ? lock_condition::held : lock_condition::unknown_kind;
  }
  return lock_condition::unknown_kind;
}

lock_condition read_spin_word(std::uint32_t word) {
  if (word == 0) return lock_condition::free;
  return word == 1 ? lock_condition::held : lock_condition::unknown_kind;
}
