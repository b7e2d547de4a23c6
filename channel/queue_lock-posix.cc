#include "channel/queue_lock.h"

#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>

// The library's lock on Linux is a process-shared pthread mutex of the normal kind, robust where
// the library makes it so (Boost 1.81) and plain otherwise (1.74); its receive condition is a
// process-shared pthread condition. The lock is taken and released here by glibc's own protocol
// on its words, so that the words another process may change are read once and never followed:
// glibc's unlock of a robust mutex writes through the list pointers stored in the mutex itself.

namespace {

using namespace queue_layout;

// glibc's kinds of mutex, as pthread_mutex_init stores them.
constexpr int kind_process_shared = 128, kind_robust = 16;
constexpr int plain_kind = kind_process_shared, robust_kind = kind_process_shared | kind_robust;
// The owner field of a robust mutex whose holder died and whose next taker gave it up.
constexpr int owner_not_recoverable = INT_MAX - 1;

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
// that a lock held at death is marked so. It replaces the C library's own list, which is empty:
// this program takes no other robust lock.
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

// Gives up a robust lock just taken whose holder died, as glibc's unlock does after a lock that
// reported it: marked not recoverable, so that every later taker, the receiver too, is told.
void give_up_as_not_recoverable(unsigned char* lock) {
  write_word<unsigned>(lock + count_offset, 1);
  write_word<int>(lock + owner_offset, owner_not_recoverable);
  write_word<void*>(lock + list_next_offset, nullptr);
  if (futex_word(lock).exchange(0) & FUTEX_WAITERS) futex_wake(futex_word(lock));
  held_robust_locks.pending = nullptr;
}

}  // namespace

queue_lock::queue_lock(unsigned char* header, const unsigned char* copy)
    : lock_(header + field::lock) {
  const unsigned char* words = copy + field::lock;
  const int kind = read_word<int>(words + kind_offset);
  const unsigned word = read_word<unsigned>(words + word_offset);
  robust_ = kind == robust_kind;
  if (kind == plain_kind) {
    state_ = word <= 2 ? lock_state::usable : lock_state::unknown;
  } else if (kind == robust_kind) {
    state_ = read_word<int>(words + owner_offset) == owner_not_recoverable ? lock_state::dead_holder
                                                                           : lock_state::usable;
  }
}

lock_outcome queue_lock::take(std::chrono::milliseconds longest) {
  auto& word = futex_word(lock_);
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // By the system call, which the lock makes anyway, rather than the C library's gettid, whose
  // first call through the dynamic loader costs more than the call itself.
  const auto thread = static_cast<unsigned>(syscall(SYS_gettid));
  if (!robust_) {
    unsigned seen = 0;
    if (!word.compare_exchange_strong(seen, 1)) {
      while (word.exchange(2) != 0) {
        const timespec left = remaining(deadline, longest);
        if (left.tv_sec == 0 && left.tv_nsec == 0) return lock_outcome::held;
        futex_wait(word, 2, left);
      }
    }
  } else {
    register_robust_list();
    held_robust_locks.pending = lock_ + list_next_offset;
    // Others may wait beside this one once it has waited, so the lock, once taken, then keeps
    // the mark that wakes them.
    unsigned waiters = 0;
    for (;;) {
      unsigned seen = 0;
      if (word.compare_exchange_strong(seen, thread | waiters)) break;
      if (seen & FUTEX_OWNER_DIED) {
        if (word.compare_exchange_strong(seen, thread | (seen & FUTEX_WAITERS))) {
          give_up_as_not_recoverable(lock_);
          return lock_outcome::dead_holder;
        }
        continue;
      }
      if (!(seen & FUTEX_WAITERS)) {
        unsigned expected = seen;
        if (!word.compare_exchange_strong(expected, seen | FUTEX_WAITERS)) continue;
        seen |= FUTEX_WAITERS;
      }
      waiters = FUTEX_WAITERS;
      const timespec left = remaining(deadline, longest);
      if (left.tv_sec == 0 && left.tv_nsec == 0) {
        held_robust_locks.pending = nullptr;
        return lock_outcome::held;
      }
      futex_wait(word, seen, left);
    }
    if (read_word<int>(lock_ + owner_offset) == owner_not_recoverable) {
      if (word.exchange(0) & FUTEX_WAITERS) futex_wake(word);
      held_robust_locks.pending = nullptr;
      return lock_outcome::dead_holder;
    }
    write_word<unsigned>(lock_ + count_offset, 1);
    write_word<void*>(lock_ + list_next_offset, &held_robust_locks);
    held_robust_locks.first = lock_ + list_next_offset;
    held_robust_locks.pending = nullptr;
  }
  write_word<int>(lock_ + owner_offset, static_cast<int>(thread));
  write_word<unsigned>(lock_ + users_offset, read_word<unsigned>(lock_ + users_offset) + 1);
  return lock_outcome::taken;
}

void queue_lock::release() {
  auto& word = futex_word(lock_);
  if (robust_) {
    held_robust_locks.pending = lock_ + list_next_offset;
    held_robust_locks.first = &held_robust_locks;
    write_word<void*>(lock_ + list_next_offset, nullptr);
#if defined(__x86_64__)
    write_word<void*>(lock_ + offsetof(pthread_mutex_t, __data.__list.__prev), nullptr);
#endif
  }
  write_word<int>(lock_ + owner_offset, 0);
  write_word<unsigned>(lock_ + users_offset, read_word<unsigned>(lock_ + users_offset) - 1);
  const unsigned before = word.exchange(0);
  if (robust_ ? (before & FUTEX_WAITERS) != 0 : before > 1) futex_wake(word);
  held_robust_locks.pending = nullptr;
}

bool lock_is_held(const unsigned char* header) {
  return read_word<unsigned>(header + field::lock + word_offset) != 0;
}

bool lock_reports_dead_holders(const unsigned char* header) {
  return (read_word<int>(header + field::lock + kind_offset) & kind_robust) != 0;
}

bool receive_condition_is_known(const unsigned char* header_copy, std::size_t blocked_receivers) {
  // glibc's condition counts its waiters from the fourth bit of its reference word, whose first
  // bit marks it process-shared; every waiter is counted by the header while it waits.
  const unsigned references = read_word<unsigned>(header_copy + field::receive_condition +
                                                  offsetof(pthread_cond_t, __data.__wrefs));
  return (references & 1) != 0 && (references >> 3) <= blocked_receivers;
}

bool receive_wake_up_pending(const unsigned char*) { return false; }

namespace {

void end_stored(int) { _exit(0); }

}  // namespace

void wake_receiver(unsigned char* header) {
  // The condition's words may be such that the C library's signal waits for ever; the message is
  // stored and the lock released by now, so the sender then simply ends, successful.
  struct sigaction action;
  action.sa_handler = end_stored;
  action.sa_flags = 0;
  std::memset(&action.sa_mask, 0, sizeof action.sa_mask);
  sigaction(SIGALRM, &action, nullptr);
  itimerval bound = {{0, 0}, {2, 0}};
  setitimer(ITIMER_REAL, &bound, nullptr);
  pthread_cond_signal(reinterpret_cast<pthread_cond_t*>(header + field::receive_condition));
  bound = {};
  setitimer(ITIMER_REAL, &bound, nullptr);
}
