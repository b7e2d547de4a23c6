/* A one-shot sender on the kernel's own POSIX message queue: the same 8 bytes, priority 0. */
#include <fcntl.h>
#include <mqueue.h>
#include <stdint.h>
#include <string.h>

int main(void) {
  struct {
    int32_t code;
    float value;
  } message = {0, 0.5f};
  mqd_t queue = mq_open("/zenq_bench", O_WRONLY);
  if (queue == (mqd_t)-1) return 2;
  int status = mq_send(queue, (const char*)&message, sizeof message, 0) == 0 ? 0 : 3;
  mq_close(queue);
  return status;
}
