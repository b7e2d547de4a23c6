/* The least a one-shot process can do to store one 8-byte message of priority 0 into the
 * library's queue, written by hand as the reference for the sender's cost: open the storage,
 * fstat, map it, lock, store as the library's send does (waiting on its send condition while the
 * queue is full), unlock, wake a blocked receiver, exit. No check of the layout, nothing else.
 *   queue_floor [STORAGE]   (default /dev/shm/zenq_control)
 * Exit status: 0 stored, 2 no storage, 3 the queue cannot be mapped or locked, or takes messages
 * smaller than 8 bytes. */
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "queue_floor.h"

static void* target_of(queue_floor_offset_pointer* pointer) {
  return (void*)((uintptr_t)pointer + (uintptr_t)*pointer);
}

int main(int argc, char** argv) {
  const int fd = open(argc > 1 ? argv[1] : "/dev/shm/zenq_control", O_RDWR | O_CLOEXEC);
  if (fd < 0) return 2;
  struct stat facts;
  if (fstat(fd, &facts) != 0) return 2;
  char* storage = mmap(NULL, (size_t)facts.st_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (storage == MAP_FAILED) return 3;
  struct queue_floor_header* header =
      (struct queue_floor_header*)(storage + QUEUE_FLOOR_HEADER_OFFSET);

  if (header->max_message_size < 8) return 3;
  if (pthread_mutex_lock(&header->lock) != 0) return 3;
  while (header->message_count == header->capacity) {
    ++header->blocked_senders;
    pthread_cond_wait(&header->send_condition, &header->lock);
    --header->blocked_senders;
  }
  const int wake_receiver = header->blocked_receivers != 0;
  /* Priority 0 goes below every stored message: one slot down the circular index. */
  header->first_message = (header->first_message ? header->first_message : header->capacity) - 1;
  ++header->message_count;
  queue_floor_offset_pointer* index = target_of(&header->index);
  struct queue_floor_message_header* slot = target_of(&index[header->first_message]);
  slot->priority = 0;
  slot->length = 8;
  const struct {
    int32_t code;
    float value;
  } message = {0, 0.5f};
  memcpy(slot + 1, &message, sizeof message);
  pthread_mutex_unlock(&header->lock);

  if (wake_receiver) pthread_cond_signal(&header->receive_condition);
  return 0;
}
