#include "channel/known_layouts.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

#include <pthread.h>

#include <gtest/gtest.h>
#include <boost/interprocess/ipc/message_queue.hpp>

#include "channel/library_types.h"

namespace {

namespace ipc = boost::interprocess;

using queue_layout::message_header;
using queue_layout::queue_header;

// The table's entry for this build must say what the library's own types say, so that the
// numbers kept for the other builds, read the same way, stay trustworthy.
TEST(known_layouts, entry_of_this_build_is_the_library_s_own_layout) {
  const known_layout* own = &this_build_layout;
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(own->word_size, sizeof(void*));
  EXPECT_EQ(own->header_offset, queue_layout::header_offset);
  EXPECT_EQ(own->header_size, sizeof(queue_header));
  EXPECT_EQ(own->index_field, offsetof(queue_header, mp_index));
  EXPECT_EQ(own->capacity_field, offsetof(queue_header, m_max_num_msg));
  EXPECT_EQ(own->max_size_field, offsetof(queue_header, m_max_msg_size));
  EXPECT_EQ(own->count_field, offsetof(queue_header, m_cur_num_msg));
  EXPECT_EQ(own->mutex_field, offsetof(queue_header, m_mutex));
  EXPECT_EQ(own->first_message_field, offsetof(queue_header, m_cur_first_msg));
  EXPECT_EQ(own->message_header_size, sizeof(message_header));
  EXPECT_EQ(own->message_alignment, alignof(message_header));
  EXPECT_EQ(sizeof(queue_header::m_max_num_msg), own->word_size);
  EXPECT_EQ(sizeof(ipc::offset_ptr<message_header>), own->word_size);
  EXPECT_EQ(alignof(ipc::offset_ptr<message_header>), own->word_size);

  // The queue's lock is glibc's mutex itself, read by its fields.
  EXPECT_EQ(own->lock, lock_kind::pthread_mutex);
  EXPECT_EQ(sizeof(ipc::interprocess_mutex), sizeof(pthread_mutex_t));
  EXPECT_EQ(own->mutex_lock_word, offsetof(pthread_mutex_t, __data.__lock));
  EXPECT_EQ(own->mutex_owner, offsetof(pthread_mutex_t, __data.__owner));
  EXPECT_EQ(own->mutex_kind, offsetof(pthread_mutex_t, __data.__kind));

  // The table's numbers for this build are the same.
  const known_layout& listed = sizeof(void*) == 8 ? linux_x86_64_layout : linux_i386_layout;
  EXPECT_EQ(
      std::memcmp(&listed.lock, &own->lock, sizeof(known_layout) - offsetof(known_layout, lock)),
      0);
}

TEST(known_layouts, storage_size_is_the_library_s_for_every_shape) {
  const known_layout& own = this_build_layout;
  struct shape {
    std::uint64_t capacity, max_size;
  };
  for (const shape s :
       {shape{1, 8}, shape{16, 8}, shape{5, 13}, shape{3, 100}, shape{1000, 1}, shape{0, 8}}) {
    EXPECT_EQ(storage_size(own, s.capacity, s.max_size),
              queue_header::get_mem_size(s.max_size, s.capacity))
        << s.capacity << " x " << s.max_size;
  }
  for (const known_layout* layout : known_layouts) {
    EXPECT_EQ(storage_size(*layout, SIZE_MAX, 8), std::nullopt) << layout->maker;
    EXPECT_EQ(storage_size(*layout, 1, UINT64_MAX), std::nullopt) << layout->maker;
    // 4 GiB of messages: more than a 32-bit process can count.
    EXPECT_EQ(storage_size(*layout, 1 << 16, 1 << 16).has_value(), layout->word_size == 8)
        << layout->maker;
  }
}

}  // namespace
