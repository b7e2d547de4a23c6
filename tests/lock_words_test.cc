// The one reading of a lock's words, against glibc's kinds and marks.
#include "channel/lock_words.h"

#include <gtest/gtest.h>

namespace {

// Takes the place of asking the system which threads live, so the cases do not depend on the
// machine: 7 is a live holder, 8 a missing one.
bool only_thread_7_exists(long id) { return id == 7; }

TEST(lock_words, mutex_words_read_as_glibc_leaves_them) {
  // waiters and owner_died are bits set beside the holder's id in the first word, so 8 |
  // owner_died | waiters is 0xc0000008 and still names 8. inconsistent and not_recoverable are
  // whole values of the second word.
  constexpr std::uint32_t plain = 0x80, robust = 0x90, waiters = 0x80000000u,
                          owner_died = 0x40000000u, inconsistent = 0x7fffffff,
                          not_recoverable = 0x7ffffffe;
  struct words_case {
    const char* words;
    mutex_words mutex;
    lock_condition expected;
  };
  // A plain lock's first word is a state, while a robust lock's is a thread id, so 7 reads as held
  // but 8 as held by no thread. The marks outrank that lookup: 8 with owner_died is holder_died,
  // and not_recoverable wins even where live thread 7 is named. Bit 0x100 is accepted on a plain
  // kind but makes a robust one unknown.
  const words_case cases[] = {
      {"plain, free", {0, 0, plain}, lock_condition::free},
      {"plain, held", {1, 7, plain}, lock_condition::held},
      {"plain, held with waiters", {2, 0, plain}, lock_condition::held},
      {"plain, a word glibc never writes", {3, 0, plain}, lock_condition::unknown_kind},
      {"plain, marked for elision", {1, 0, plain | 0x100}, lock_condition::held},
      {"plain, marked never to elide", {0, 0, plain | 0x200}, lock_condition::free},
      {"robust, free", {0, 0, robust}, lock_condition::free},
      {"robust, free, owner inconsistent", {0, inconsistent, robust}, lock_condition::free},
      {"robust, held by a thread that exists", {7, 7, robust}, lock_condition::held},
      {"robust, held with waiters", {7 | waiters, 7, robust}, lock_condition::held},
      {"robust, naming a thread that does not exist",
       {8, 8, robust},
       lock_condition::held_by_no_thread},
      {"robust, the waiters mark alone", {waiters, 0, robust}, lock_condition::held_by_no_thread},
      {"robust, holder died", {8 | owner_died, 8, robust}, lock_condition::holder_died},
      {"robust, holder died, waiters",
       {8 | owner_died | waiters, 8, robust},
       lock_condition::holder_died},
      {"robust, not recoverable", {0, not_recoverable, robust}, lock_condition::not_recoverable},
      {"robust, not recoverable, held",
       {7, not_recoverable, robust},
       lock_condition::not_recoverable},
      {"robust marked for elision", {0, 0, robust | 0x100}, lock_condition::unknown_kind},
      {"not process-shared", {0, 0, 0}, lock_condition::unknown_kind},
      {"recursive", {0, 0, plain | 1}, lock_condition::unknown_kind},
      {"priority-inheriting robust", {0, 0, 0xb0}, lock_condition::unknown_kind},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_mutex_words(c.mutex, only_thread_7_exists), c.expected) << c.words;
  }
}

TEST(lock_words, spin_word_is_free_held_or_unknown) {
  EXPECT_EQ(read_spin_word(0), lock_condition::free);
  EXPECT_EQ(read_spin_word(1), lock_condition::held);
  // Unlike a plain mutex, where 2 means held with waiters, a spin lock has no such state.
  EXPECT_EQ(read_spin_word(2), lock_condition::unknown_kind);
}

TEST(lock_words, hold_watch_judges_what_the_system_does_not) {
  EXPECT_TRUE(judged_by_hold_watch(lock_condition::held, false));
  EXPECT_FALSE(judged_by_hold_watch(lock_condition::held, true));
  // The flag alone does not decide: with true, held is left out but held_by_no_thread is still
  // judged.
  EXPECT_TRUE(judged_by_hold_watch(lock_condition::held_by_no_thread, true));
  EXPECT_FALSE(judged_by_hold_watch(lock_condition::holder_died, true));
}

}  // namespace
