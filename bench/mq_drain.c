/* Creates the POSIX queue /zenq_bench of CAPACITY messages (default 10) of 8 bytes, takes messages
 * out until SIGTERM, then removes it.
 *   mq_drain [CAPACITY] */
#include <errno.h>
#include <fcntl.h>
#include <mqueue.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static volatile sig_atomic_t stop_requested = 0;

static void request_stop(int signal_number) {
  (void)signal_number;
  stop_requested = 1;
}

int main(int argc, char** argv) {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = request_stop;
  /* The zeroed sa_flags leave out SA_RESTART, so either signal makes a waiting mq_receive fail
     with EINTR instead of resuming. */
  sigaction(SIGTERM, &action, NULL);
  sigaction(SIGINT, &action, NULL);

  struct mq_attr attributes;
  memset(&attributes, 0, sizeof attributes);
  attributes.mq_maxmsg = argc > 1 ? atol(argv[1]) : 10;
  attributes.mq_msgsize = 8;
  /* A queue left by an earlier run would make O_EXCL fail; when there is none, the unlink just
     fails and its result is ignored. */
  mq_unlink("/zenq_bench");
  mqd_t queue = mq_open("/zenq_bench", O_RDONLY | O_CREAT | O_EXCL, 0600, &attributes);
  if (queue == (mqd_t)-1) {
    perror("mq_open");
    return 1;
  }
  printf("ready\n");
  fflush(stdout);
  char buffer[8];
  while (!stop_requested) {
    /* EINTR leads back to the test of stop_requested; other errors leave the loop, and the queue
       is still removed. */
    if (mq_receive(queue, buffer, sizeof buffer, NULL) < 0 && errno != EINTR) break;
  }
  mq_close(queue);
  mq_unlink("/zenq_bench");
  return 0;
}
