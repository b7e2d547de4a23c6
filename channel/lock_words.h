#pragma once

#include <cstdint>

// What the words of a queue's lock say, read without taking it: one reading for the sender, the
// listener and control_listen --inspect. Pure: the words come from a copy or a look, and whether a
// thread exists from the caller.

// The words of a process-shared pthread mutex as glibc keeps them: the futex word, the holder's
// thread id and the mutex's kind.
struct mutex_words {
  std::uint32_t word = 0, owner = 0, kind = 0;
};

enum class lock_condition {
  free,
  held,               // by a holder that exists, or of a kind that names none (a plain lock)
  held_by_no_thread,  // a robust lock whose word names no thread of this system
  holder_died,        // a robust lock that the system marked: its holder died holding it
  not_recoverable,    // a robust lock given up after its holder died: every later lock fails
  unknown_kind,       // a kind or a word that this build's library never makes
};

// Reads a mutex's words. `thread_exists` says whether a thread id names a thread of this system,
// as this process sees the ids.
lock_condition read_mutex_words(const mutex_words& words, bool (*thread_exists)(long id));

// Reads the library's spin word (Windows, or the generic emulation): 0 free, 1 held.
lock_condition read_spin_word(std::uint32_t word);

// Whether the mutex is robust: the system then reports a holder that died.
bool mutex_is_robust(const mutex_words& words);

// The thread that the mutex names as its holder: a robust one in its futex word, a plain one in
// its owner field. 0 when it names none.
std::uint32_t mutex_holder(const mutex_words& words);

// Whether glibc records the holder and the users in the mutex as it takes and releases it: not
// for a plain lock of the elision kind (PTHREAD_MUTEX_TIMED_ELISION_NP), elided or not.
bool mutex_records_holder(const mutex_words& words);

// Whether a lock found so names no holder that the system would report dead (a plain lock, or a
// robust lock naming no thread): one held unchanged at every look of a hold_watch is then taken
// for abandoned by a holder that died.
inline bool judged_by_hold_watch(lock_condition condition, bool robust) {
  return condition == lock_condition::held_by_no_thread ||
         (condition == lock_condition::held && !robust);
}
