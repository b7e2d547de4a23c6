#include "tools/queue_lock_kind.h"

#include <pthread.h>

namespace {

// glibc's mark of a robust mutex in the kind it keeps in the mutex
// (PTHREAD_MUTEX_ROBUST_NORMAL_NP).
constexpr int robust_kind = 16;

}  // namespace

bool lock_marks_a_dead_holder(const queue_layout::queue_header& header) {
  static_assert(sizeof header.m_mutex == sizeof(pthread_mutex_t), "a pthread mutex alone");
  const auto& mutex = reinterpret_cast<const pthread_mutex_t&>(header.m_mutex);
  return (mutex.__data.__kind & robust_kind) != 0;
}
