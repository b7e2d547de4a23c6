/* The floor of a send (bench/queue_floor.c) with the guarantees that the sender keeps, each done
 * as cheaply as C can, so that the benchmark tells what the guarantees cost and what the sender
 * adds beyond them: a strict reader of the value text, copies of the header and of the index entry
 * read with pread and checked before the lock and read again and checked under it, the storage's
 * size looked at under the lock before and after the store, the queue's name looked at before the
 * store, a storage that shrinks under the mapping caught (SIGBUS), and the receiver's wake-up
 * bounded to 2 s.
 *   guarded_floor VALUE [STORAGE]   (default /dev/shm/zenq_control)
 * Exit status: 0 stored, 1 the text is no value, 2 no storage, 3 a storage that is no queue of
 * this build, or one that changed or shrank while it stored. */
#include <fcntl.h>
#include <math.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "queue_floor.h"

/* The 64-bit Linux layout: the index follows the header, each slot a message header and the
 * message rounded up to the word. */
#define INDEX_OFFSET (QUEUE_FLOOR_HEADER_OFFSET + sizeof(struct queue_floor_header))
#define MESSAGE_HEADER_SIZE 16
#define SETUP_DONE 2
#define MUTEX_PLAIN_KIND 128
#define MUTEX_ROBUST_KIND 144

/* One decimal number and nothing around it: an optional sign, digits with an optional point (at
 * least one digit), an optional exponent. Up to 15 digits and a power of ten up to 22 convert
 * exactly by one operation; anything else goes to strtod, which rounds correctly. */
static int read_value(const char* text, float* value) {
  static const double powers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                  1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                  1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  const char* p = text;
  int negative = 0;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  unsigned long long digits = 0;
  int significant = 0, scale = 0, any = 0;
  for (; *p >= '0' && *p <= '9'; ++p, any = 1) {
    if (digits != 0 || *p != '0') {
      if (significant < 19)
        digits = digits * 10 + (unsigned)(*p - '0'), ++significant;
      else
        ++scale;
    }
  }
  if (*p == '.') {
    for (++p; *p >= '0' && *p <= '9'; ++p, any = 1) {
      if (digits != 0 || *p != '0') {
        if (significant < 19) digits = digits * 10 + (unsigned)(*p - '0'), ++significant, --scale;
      } else {
        --scale;
      }
    }
  }
  if (!any) return 0;
  long exponent = 0;
  if (*p == 'e' || *p == 'E') {
    int negative_exponent = 0;
    ++p;
    if (*p == '+' || *p == '-') negative_exponent = *p++ == '-';
    if (*p < '0' || *p > '9') return 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
      if (exponent < 100000) exponent = exponent * 10 + (*p - '0');
    }
    if (negative_exponent) exponent = -exponent;
  }
  if (*p != 0) return 0;
  const long power = scale + exponent;
  double number;
  if (digits == 0) {
    number = 0;
  } else if (significant <= 15 && power >= -22 && power <= 22) {
    number = power >= 0 ? (double)digits * powers[power] : (double)digits / powers[-power];
  } else {
    number = strtod(text, NULL);
    if (isinf(number) || number == 0) return 0;
  }
  *value = (float)(negative ? -number : number);
  return 1;
}

static void* target_of(queue_floor_offset_pointer* pointer) {
  return (void*)((uintptr_t)pointer + (uintptr_t)*pointer);
}

/* The storage's first bytes as far as the header's end. */
struct storage_start {
  uint32_t setup;
  char padding[QUEUE_FLOOR_HEADER_OFFSET - sizeof(uint32_t)];
  struct queue_floor_header header;
};

/* Where the store of priority 0 writes through: the index entry below the first message. */
static size_t entry_to_write(const struct queue_floor_header* header) {
  return (header->first_message ? header->first_message : header->capacity) - 1;
}

/* Whether an index entry's offset, read at `entry_position`, points to a slot of the storage. */
static int points_to_slot(const struct queue_floor_header* header, uint64_t size,
                          uint64_t entry_position, queue_floor_offset_pointer entry) {
  const uint64_t slot_size = ((header->max_message_size + 7) & ~(uint64_t)7) + MESSAGE_HEADER_SIZE;
  const uint64_t first_slot = size - header->capacity * slot_size;
  const uint64_t slot = entry_position + (uint64_t)entry;
  return slot >= first_slot && (slot - first_slot) % slot_size == 0 &&
         (slot - first_slot) / slot_size < header->capacity;
}

/* The checks of a header copy against the storage's size; 0 when it is no queue to store into. */
static int header_fits(const struct queue_floor_header* header, uint64_t size) {
  const uint64_t capacity = header->capacity, max_size = header->max_message_size;
  if (capacity == 0 || capacity > (1ull << 40) || max_size < 8 || max_size > (1ull << 40)) return 0;
  const uint64_t slot_size = ((max_size + 7) & ~(uint64_t)7) + MESSAGE_HEADER_SIZE;
  if (size != INDEX_OFFSET + capacity * 8 + capacity * slot_size) return 0;
  const uint64_t index_field =
      QUEUE_FLOOR_HEADER_OFFSET + offsetof(struct queue_floor_header, index);
  if ((uint64_t)header->index != INDEX_OFFSET - index_field) return 0;
  return header->message_count <= capacity && header->first_message < capacity;
}

static char* volatile guarded_start;
static volatile uint64_t guarded_size;
static volatile sig_atomic_t storage_lost;

/* A page lost to a truncation becomes a private zero page, so the store goes on into nothing. */
static void cover_lost_page(int number, siginfo_t* info, void* context) {
  (void)context;
  char* address = info->si_addr;
  if (address >= guarded_start && (uint64_t)(address - guarded_start) < guarded_size &&
      mmap((void*)((uintptr_t)address & ~(uintptr_t)4095), 4096, PROT_READ | PROT_WRITE,
           MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED) {
    storage_lost = 1;
    return;
  }
  signal(number, SIG_DFL);
  raise(number);
}

static void end_stored(int signal) {
  (void)signal;
  _exit(0);
}

int main(int argc, char** argv) {
  float value;
  if (argc < 2 || !read_value(argv[1], &value)) return 1;
  const char* path = argc > 2 ? argv[2] : "/dev/shm/zenq_control";
  const int fd = open(path, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return 2;
  struct stat facts;
  if (fstat(fd, &facts) != 0 || !S_ISREG(facts.st_mode)) return 3;
  const uint64_t size = (uint64_t)facts.st_size;
  if (size < sizeof(struct storage_start)) return 3;

  /* Before the lock: the copies read, and checked, before anything is mapped. */
  struct storage_start first;
  if (pread(fd, &first, sizeof first, 0) != (ssize_t)sizeof first) return 3;
  const struct queue_floor_header* copy = &first.header;
  if (first.setup != SETUP_DONE || !header_fits(copy, size)) return 3;
  const int kind = copy->lock.__data.__kind;
  if (kind != MUTEX_PLAIN_KIND && kind != MUTEX_ROBUST_KIND) return 3;
  if (copy->message_count < copy->capacity) {
    const uint64_t position = INDEX_OFFSET + entry_to_write(copy) * 8;
    queue_floor_offset_pointer entry;
    if (pread(fd, &entry, sizeof entry, (off_t)position) != (ssize_t)sizeof entry ||
        !points_to_slot(copy, size, position, entry)) {
      return 3;
    }
  }

  char* storage = mmap(NULL, (size_t)size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (storage == MAP_FAILED) return 3;
  guarded_start = storage;
  guarded_size = size;
  struct sigaction action;
  action.sa_sigaction = cover_lost_page;
  action.sa_flags = SA_SIGINFO;
  memset(&action.sa_mask, 0, sizeof action.sa_mask);
  sigaction(SIGBUS, &action, NULL);

  /* The name must still lead to the storage opened. */
  struct stat named;
  if (stat(path, &named) != 0) return 2;
  if (named.st_dev != facts.st_dev || named.st_ino != facts.st_ino) return 3;

  struct queue_floor_header* header =
      (struct queue_floor_header*)(storage + QUEUE_FLOOR_HEADER_OFFSET);
  if (pthread_mutex_lock(&header->lock) != 0) return 3;
  while (header->message_count == header->capacity) {
    ++header->blocked_senders;
    pthread_cond_wait(&header->send_condition, &header->lock);
    --header->blocked_senders;
  }
  /* Under the lock: the size again, and the header's words and the entry copied and checked. */
  struct queue_floor_header again;
  memcpy(&again, header, sizeof again);
  struct stat now;
  if (fstat(fd, &now) != 0 || (uint64_t)now.st_size != size || !header_fits(&again, size) ||
      again.capacity != copy->capacity || again.max_message_size != copy->max_message_size) {
    pthread_mutex_unlock(&header->lock);
    return 3;
  }
  const size_t first_message = entry_to_write(&again);
  queue_floor_offset_pointer* index = target_of(&header->index);
  queue_floor_offset_pointer entry;
  memcpy(&entry, &index[first_message], sizeof entry);
  const uint64_t position = INDEX_OFFSET + first_message * 8;
  if (!points_to_slot(&again, size, position, entry)) {
    pthread_mutex_unlock(&header->lock);
    return 3;
  }
  struct queue_floor_message_header* slot =
      (struct queue_floor_message_header*)(storage + position + (uint64_t)entry);
  slot->priority = 0;
  slot->length = 8;
  const struct {
    int32_t code;
    float value;
  } message = {0, value};
  memcpy(slot + 1, &message, sizeof message);
  header->first_message = first_message;
  header->message_count = again.message_count + 1;
  const int wake_receiver = again.blocked_receivers != 0;
  const int shrank = fstat(fd, &now) != 0 || (uint64_t)now.st_size < size;
  pthread_mutex_unlock(&header->lock);
  if (shrank || storage_lost) return 3;

  if (wake_receiver) {
    /* A condition whose words make the signal wait for ever ends the run, stored. */
    struct sigaction alarm_action;
    alarm_action.sa_handler = end_stored;
    alarm_action.sa_flags = 0;
    memset(&alarm_action.sa_mask, 0, sizeof alarm_action.sa_mask);
    sigaction(SIGALRM, &alarm_action, NULL);
    struct itimerval bound = {{0, 0}, {2, 0}};
    setitimer(ITIMER_REAL, &bound, NULL);
    pthread_cond_signal(&header->receive_condition);
    bound.it_value.tv_sec = 0;
    setitimer(ITIMER_REAL, &bound, NULL);
  }
  return 0;
}
