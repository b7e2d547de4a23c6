#include "channel/receive_wake_up.h"

#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/time.h>

#include <cstring>

#include "channel/queue_header.h"

// The system's conditions are glibc's, whose words change with its updates: they are woken by the
// machine's own pthread_cond_signal and pthread_cond_broadcast, which alone know them.

using namespace queue_layout;

bool receive_condition_is_known(const unsigned char*) { return true; }

bool receive_wake_up_pending(const unsigned char*) { return false; }

namespace {

sigjmp_buf stuck_signal;

void leave_stuck_signal(int) { siglongjmp(stuck_signal, 1); }

// Calls `signal` on the condition at `offset` in the header, bounded by 2 s: the condition's words
// may be such that the C library's call waits for ever. False when it was cut short. Where the
// sender goes on afterwards (`restore`), the signal action and the interval timer that its line
// uses are put back.
bool bounded_signal(unsigned char* header, std::size_t offset, int (*signal)(pthread_cond_t*),
                    bool restore) {
  // Kept outside the frame that the jump leaves: what is written between sigsetjmp and the jump
  // must not live in registers.
  static struct sigaction action, earlier_action;
  static itimerval bound, earlier_timer;
  static volatile bool finished;
  action.sa_handler = leave_stuck_signal;
  // Not blocked while handled, so that the jump out leaves the signal mask as it was, and no
  // system call is spent saving it.
  action.sa_flags = SA_NODEFER;
  sigemptyset(&action.sa_mask);
  bound = {{0, 0}, {2, 0}};
  finished = false;
  if (sigsetjmp(stuck_signal, 0) == 0) {
    sigaction(SIGALRM, &action, restore ? &earlier_action : nullptr);
    setitimer(ITIMER_REAL, &bound, &earlier_timer);
    signal(reinterpret_cast<pthread_cond_t*>(header + offset));
    finished = true;
  }
  if (!restore) {
    bound = {};
    setitimer(ITIMER_REAL, &bound, nullptr);
    return finished;
  }
  setitimer(ITIMER_REAL, &earlier_timer, nullptr);
  sigaction(SIGALRM, &earlier_action, nullptr);
  return finished;
}

size_type header_count(const unsigned char* header, std::size_t offset) {
  size_type count;
  std::memcpy(&count, header + offset, sizeof count);
  return count;
}

}  // namespace

void wake_receiver(unsigned char* header, bool then_ends) {
  bounded_signal(header, field::receive_condition, pthread_cond_signal, !then_ends);
}

void wake_everyone_waiting(unsigned char* header) {
  if (header_count(header, field::blocked_receivers) != 0) {
    bounded_signal(header, field::receive_condition, pthread_cond_broadcast, false);
  }
  if (header_count(header, field::blocked_senders) != 0) {
    bounded_signal(header, field::send_condition, pthread_cond_broadcast, false);
  }
}
