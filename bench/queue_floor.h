/* The layout of a Boost.Interprocess 1.81 message_queue as a 64-bit Linux process of this build
 * lays it out (boost/interprocess/ipc/message_queue.hpp: mq_hdr_t with the circular index, and
 * msg_hdr_t), in C, for the hand-written floor of a send. queue_floor_layout_check.cc holds it to
 * the library's own types. */
#ifndef QUEUE_FLOOR_H
#define QUEUE_FLOOR_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

/* The word that tells how far the set-up has come, padded to where the header starts. */
#define QUEUE_FLOOR_HEADER_OFFSET 16

/* An offset_ptr: the target's distance from the pointer itself; 1 means null. */
typedef intptr_t queue_floor_offset_pointer;

struct queue_floor_header {
  queue_floor_offset_pointer index;
  size_t capacity;
  size_t max_message_size;
  size_t message_count;
  pthread_mutex_t lock;
  pthread_cond_t receive_condition;
  pthread_cond_t send_condition;
  size_t first_message;
  size_t blocked_senders;
  size_t blocked_receivers;
};

struct queue_floor_message_header {
  size_t length;
  unsigned priority;
};

#endif
