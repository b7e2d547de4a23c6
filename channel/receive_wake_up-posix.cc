#include "channel/receive_wake_up.h"

#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/time.h>

#include <cstring>

#include "channel/queue_header.h"

// The system's conditions are glibc's, whose words change with its updates: they are woken by the
// machine's own pthread_cond_signal, which alone knows them.

using namespace queue_layout;

bool receive_condition_is_known(const unsigned char*) { return true; }

bool receive_wake_up_pending(const unsigned char*) { return false; }

namespace {

sigjmp_buf stuck_signal;

void leave_stuck_signal(int) { siglongjmp(stuck_signal, 1); }

// Signals `condition`, bounded by 2 s: its words may be such that the C library's call waits for
// ever. False when it was cut short. Where the sender goes on afterwards (`restore`), the signal
// action and the interval timer that its line uses are put back.
bool bounded_signal(pthread_cond_t* condition, bool restore) {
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
    pthread_cond_signal(condition);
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

}  // namespace

void wake_receiver(unsigned char* header, bool then_ends) {
  bounded_signal(reinterpret_cast<pthread_cond_t*>(header + field::receive_condition), !then_ends);
}
