#include "channel/queue_lock.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>

#include "channel/thread_state.h"

// The library's lock on Linux is a process-shared pthread mutex of the normal kind, robust where
// the library makes it so (Boost 1.81) and plain otherwise (1.74); its receive condition is a
// process-shared pthread condition. The lock is taken and released here by glibc's own protocol
// on its words, so that the words another process may change are read once and never followed:
// glibc's unlock of a robust mutex writes through the list pointers stored in the mutex itself.
// Each step and the glibc 2.36 code it follows (nptl/):
//   take, plain      pthread_mutex_lock.c, lll_lock: __lll_lock_wait in lowlevellock.c; the
//                    owner and users recorded but for the elision kind (which, elided or not,
//                    takes the same futex word: any write to it ends a transaction)
//   take, robust     pthread_mutex_lock.c, __pthread_mutex_lock_full, PTHREAD_MUTEX_ROBUST_*:
//                    list_op_pending set first, assume_other_futex_waiters once it has waited,
//                    the EOWNERDEAD and ENOTRECOVERABLE cases, then ENQUEUE_MUTEX
//                    (pthreadP.h) between compiler barriers
//   release, plain   pthread_mutex_unlock.c, __pthread_mutex_unlock_usercnt: lll_unlock
//   release, robust  pthread_mutex_unlock.c, __pthread_mutex_unlock_full, robust case:
//                    DEQUEUE_MUTEX, the owner, the exchange with 0 and the wake
//   dead holder      Boost's posix_mutex::lock on EOWNERDEAD: pthread_mutex_unlock of a mutex
//                    left inconsistent, which glibc marks PTHREAD_MUTEX_NOTRECOVERABLE
// Where it parts from glibc: the robust list is this program's own (set_robust_list) and holds at
// most this lock, so a release resets the list's head instead of writing through the pointers
// that the mutex holds (DEQUEUE_MUTEX's next->__prev and prev->__next).

namespace {

using namespace queue_layout;

// The owner field of a robust mutex whose holder died, once its next taker was told so, and once
// that one gave it up.
constexpr int owner_inconsistent = INT_MAX, owner_not_recoverable = INT_MAX - 1;

constexpr std::size_t word_offset = offsetof(pthread_mutex_t, __data.__lock);
constexpr std::size_t count_offset = offsetof(pthread_mutex_t, __data.__count);
constexpr std::size_t owner_offset = offsetof(pthread_mutex_t, __data.__owner);
constexpr std::size_t users_offset = offsetof(pthread_mutex_t, __data.__nusers);
constexpr std::size_t kind_offset = offsetof(pthread_mutex_t, __data.__kind);
constexpr std::size_t list_next_offset = offsetof(pthread_mutex_t, __data.__list.__next);

template <typename value_type>
value_type read_word(const unsigned char* at) {
  value_type value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

template <typename value_type>
void write_word(unsigned char* at, value_type value) {
  std::memcpy(at, &value, sizeof value);
}

// glibc's `__asm ("" ::: "memory")`: the kernel reads the robust list and the lock at this
// thread's death, at whatever instruction, so their writes stay in this order.
void compiler_barrier() { std::atomic_signal_fence(std::memory_order_seq_cst); }

std::atomic<unsigned>& futex_word(unsigned char* lock) {
  static_assert(sizeof(std::atomic<unsigned>) == sizeof(int), "the futex word is an int");
  return *reinterpret_cast<std::atomic<unsigned>*>(lock + word_offset);
}

// Waits while the word holds `expected`, at most `timeout`; shared futexes, as the lock's kind is
// process-shared.
void futex_wait(std::atomic<unsigned>& word, unsigned expected, const timespec& timeout) {
  syscall(SYS_futex, reinterpret_cast<unsigned*>(&word), FUTEX_WAIT, expected, &timeout, nullptr,
          0);
}

void futex_wake(std::atomic<unsigned>& word) {
  syscall(SYS_futex, reinterpret_cast<unsigned*>(&word), FUTEX_WAKE, 1, nullptr, nullptr, 0);
}

// The list of robust locks this thread holds, which the kernel walks when the thread dies, so
// that a lock held at death is marked so; `pending` is the one being taken or released. It
// replaces the C library's own list, which is empty: this program takes no other robust lock.
struct robust_list_head {
  void* first;
  long futex_offset;
  void* pending;
};
robust_list_head held_robust_locks = {&held_robust_locks, 0, nullptr};
bool robust_list_registered = false;

void register_robust_list() {
  if (robust_list_registered) return;
  held_robust_locks.futex_offset =
      static_cast<long>(word_offset) - static_cast<long>(list_next_offset);
  syscall(SYS_set_robust_list, &held_robust_locks, sizeof held_robust_locks);
  robust_list_registered = true;
}

void set_pending(void* entry) {
  compiler_barrier();
  held_robust_locks.pending = entry;
  compiler_barrier();
}

// ENQUEUE_MUTEX, for a list that holds only this lock; the lock was taken and `pending` names it.
void link_into_held_list(unsigned char* lock) {
  compiler_barrier();
  write_word<void*>(lock + list_next_offset, &held_robust_locks);
#if defined(__x86_64__)
  write_word<void*>(lock + offsetof(pthread_mutex_t, __data.__list.__prev), &held_robust_locks);
#endif
  compiler_barrier();
  held_robust_locks.first = lock + list_next_offset;
  set_pending(nullptr);
}

// The robust unlock: out of the list with `pending` naming it, the owner field set to `owner`,
// then the word freed and a waiter woken, then `pending` cleared.
void release_robust(unsigned char* lock, int owner, bool counted_user) {
  set_pending(lock + list_next_offset);
  held_robust_locks.first = &held_robust_locks;
  compiler_barrier();
#if defined(__x86_64__)
  write_word<void*>(lock + offsetof(pthread_mutex_t, __data.__list.__prev), nullptr);
#endif
  write_word<void*>(lock + list_next_offset, nullptr);
  write_word<int>(lock + owner_offset, owner);
  if (counted_user) {
    write_word<unsigned>(lock + users_offset, read_word<unsigned>(lock + users_offset) - 1);
  }
  auto& word = futex_word(lock);
  if (word.exchange(0) & FUTEX_WAITERS) futex_wake(word);
  set_pending(nullptr);
}

// What is left of a wait of `longest` begun at the first call; the clock is read only once the
// lock is found held.
timespec remaining(std::optional<std::chrono::steady_clock::time_point>& deadline,
                   std::chrono::milliseconds longest) {
  const auto now = std::chrono::steady_clock::now();
  if (!deadline) deadline = now + longest;
  const auto left = *deadline - now;
  const auto nanoseconds =
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(left).count());
  return timespec{static_cast<time_t>(nanoseconds / 1'000'000'000),
                  static_cast<long>(nanoseconds % 1'000'000'000)};
}

bool is_over(const timespec& left) { return left.tv_sec == 0 && left.tv_nsec == 0; }

// By the system call, which the lock makes anyway, rather than the C library's gettid, whose
// first call through the dynamic loader costs more than the call itself.
long own_thread_id() { return syscall(SYS_gettid); }

// A holder of the lock other than this sender, which never holds it when it looks.
bool another_thread_exists(long id) { return id != own_thread_id() && thread_exists(id); }

mutex_words copy_mutex_words(const unsigned char* lock) {
  return {read_word<std::uint32_t>(lock + word_offset),
          read_word<std::uint32_t>(lock + owner_offset),
          read_word<std::uint32_t>(lock + kind_offset)};
}

}  // namespace

queue_lock::queue_lock(unsigned char* header) : lock_(header + field::lock) {
  const mutex_words words = copy_mutex_words(lock_);
  robust_ = mutex_is_robust(words);
  records_holder_ = mutex_records_holder(words);
}

lock_outcome queue_lock::take(std::chrono::milliseconds longest) {
  auto& word = futex_word(lock_);
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (!robust_) {
    unsigned seen = 0;
    if (!word.compare_exchange_strong(seen, 1)) {
      while (word.exchange(2) != 0) {
        const timespec left = remaining(deadline, longest);
        if (is_over(left)) return lock_outcome::held;
        futex_wait(word, 2, left);
      }
    }
    if (records_holder_) {
      write_word<int>(lock_ + owner_offset, static_cast<int>(own_thread_id()));
      write_word<unsigned>(lock_ + users_offset, read_word<unsigned>(lock_ + users_offset) + 1);
    }
    return lock_outcome::taken;
  }

  const auto thread = static_cast<unsigned>(own_thread_id());
  register_robust_list();
  set_pending(lock_ + list_next_offset);
  // Once this sender has waited, others may wait beside it with the one FUTEX_WAITERS mark, so
  // the lock it takes keeps the mark that wakes them at its release.
  unsigned assumed_waiters = 0;
  for (;;) {
    unsigned seen = 0;
    if (word.compare_exchange_strong(seen, thread | assumed_waiters)) break;
    if (seen & FUTEX_OWNER_DIED) {
      if (!word.compare_exchange_strong(seen, thread | (seen & FUTEX_WAITERS) | assumed_waiters)) {
        continue;
      }
      // Taken from a holder that died: glibc's EOWNERDEAD, which the library answers with an
      // unlock that leaves the lock not recoverable.
      write_word<unsigned>(lock_ + count_offset, 1);
      write_word<int>(lock_ + owner_offset, owner_inconsistent);
      link_into_held_list(lock_);
      release_robust(lock_, owner_not_recoverable, true);
      return lock_outcome::dead_holder;
    }
    if (!(seen & FUTEX_WAITERS)) {
      unsigned expected = seen;
      if (!word.compare_exchange_strong(expected, seen | FUTEX_WAITERS)) continue;
      seen |= FUTEX_WAITERS;
    }
    assumed_waiters = FUTEX_WAITERS;
    const timespec left = remaining(deadline, longest);
    if (is_over(left)) {
      set_pending(nullptr);
      return lock_outcome::held;
    }
    futex_wait(word, seen, left);
  }
  if (read_word<int>(lock_ + owner_offset) == owner_not_recoverable) {
    // glibc's ENOTRECOVERABLE: the lock freed again at once, its waiters woken to meet it too.
    write_word<unsigned>(lock_ + count_offset, 0);
    word.exchange(0);
    futex_wake(word);
    set_pending(nullptr);
    return lock_outcome::dead_holder;
  }
  write_word<unsigned>(lock_ + count_offset, 1);
  link_into_held_list(lock_);
  write_word<int>(lock_ + owner_offset, static_cast<int>(thread));
  write_word<unsigned>(lock_ + users_offset, read_word<unsigned>(lock_ + users_offset) + 1);
  return lock_outcome::taken;
}

void queue_lock::release() {
  if (robust_) return release_robust(lock_, 0, true);
  auto& word = futex_word(lock_);
  if (records_holder_) {
    write_word<int>(lock_ + owner_offset, 0);
    write_word<unsigned>(lock_ + users_offset, read_word<unsigned>(lock_ + users_offset) - 1);
  }
  if (word.exchange(0) > 1) futex_wake(word);
}

lock_look look_at_lock(const unsigned char* header) {
  const mutex_words words = copy_mutex_words(header + field::lock);
  return {read_mutex_words(words, another_thread_exists), mutex_is_robust(words), words.word};
}
