#pragma once

#include <chrono>
#include <cstdint>

#include "channel/queue_header.h"

// How long a sender waits for a set-up to end, as the library does
// (BOOST_INTERPROCESS_MANAGED_OPEN_OR_CREATE_INITIALIZE_TIMEOUT_SEC).
inline constexpr std::chrono::seconds longest_setup(300);

// How far a storage's set-up has come, from its size and, where it holds one, its first word.
enum class setup_look {
  not_begun,  // empty, or sized with the word still 0: the creator has not begun
  under_way,
  done,
  failed,   // one byte, or the word marks it: the creator failed
  damaged,  // two or three bytes, or a word the library never writes: a creator sizes its
            // storage in one step, so no set-up leaves such a thing
};
setup_look read_setup_state(std::uint64_t size, std::uint32_t first_word);
