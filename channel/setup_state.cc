/*
 * Judges the size before the word: the word counts only from four bytes up, so a shorter storage
 * gets its answer from its size alone.
 */
#include "channel/setup_state.h"

using namespace queue_layout;

setup_look read_setup_state(std::uint64_t size, std::uint32_t first_word) {
  if (size == 0) return setup_look::not_begun;
  if (size == 1) return setup_look::failed;
  if (size < sizeof first_word) return setup_look::damaged;
  switch (first_word) {
    case setup_not_begun:
      return setup_look::not_begun;
    case setup_under_way:
      return setup_look::under_way;
    case setup_done:
      return setup_look::done;
    case setup_failed:
      return setup_look::failed;
    default:
      return setup_look::damaged;
  }
}
