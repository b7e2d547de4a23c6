#include "channel/receive_wake_up.h"

#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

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

// The message is stored and the lock released: a sender that would end after the wake-up anyway
// ends at once.
void end_stored(int) { _exit(0); }

// The interval timer, by its system call: the C library's setitimer would cost a first call
// through the dynamic loader.
void set_real_timer(const itimerval& timer, itimerval* earlier) {
  syscall(SYS_setitimer, ITIMER_REAL, &timer, earlier);
}

// Signals `condition`, bounded by 2 s: its words may be such that the C library's call waits for
// ever. A sender that ends afterwards (`then_ends`) ends with status 0 at the bound; one that goes
// on is brought back out of the call, with the signal action and the interval timer that its line
// uses put back.
void bounded_signal(pthread_cond_t* condition, bool then_ends) {
  // Kept outside the frame that the jump leaves: what is written between sigsetjmp and the jump
  // must not live in registers.
  static struct sigaction action, earlier_action;
  static itimerval earlier_timer;
  const itimerval bound = {{0, 0}, {2, 0}}, disarmed = {};
  action.sa_handler = then_ends ? end_stored : leave_stuck_signal;
  // Not blocked while handled, so that the jump out leaves the signal mask as it was, and no
  // system call is spent saving it.
  action.sa_flags = SA_NODEFER;
  std::memset(&action.sa_mask, 0, sizeof action.sa_mask);
  if (then_ends) {
    sigaction(SIGALRM, &action, nullptr);
    set_real_timer(bound, nullptr);
    pthread_cond_signal(condition);
    set_real_timer(disarmed, nullptr);
    return;
  }
  if (sigsetjmp(stuck_signal, 0) == 0) {
    sigaction(SIGALRM, &action, &earlier_action);
    set_real_timer(bound, &earlier_timer);
    pthread_cond_signal(condition);
  }
  set_real_timer(earlier_timer, nullptr);
  sigaction(SIGALRM, &earlier_action, nullptr);
}

}  // namespace

void wake_receiver(unsigned char* header, bool then_ends) {
  bounded_signal(reinterpret_cast<pthread_cond_t*>(header + field::receive_condition), then_ends);
}
