/*
 * Polls the storage until its set-up is decided: each round reads the beginning, has
 * read_setup_state judge it and, while the answer is open, checks the time limit, sleeps and
 * refreshes the facts for the next round.
 */
#include "channel/setup_wait.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>

#include "channel/send_reasons.h"
#include "channel/setup_state.h"

std::optional<attempt_result> wait_for_setup(queue_storage& storage, const storage_facts& held,
                                             storage_facts& facts, storage_beginning& beginning,
                                             const send_timing& timing) {
  std::optional<std::chrono::steady_clock::time_point> start;
  look_pauses pause(timing);
  for (facts = held;;) {
    std::uint32_t first_word = queue_layout::setup_not_begun;
    if (facts.size >= sizeof first_word) {
      // A storage shorter than the buffer fills only its own length of it; the rest stays
      // unwritten.
      const std::size_t length =
          static_cast<std::size_t>(std::min<std::uint64_t>(facts.size, sizeof beginning.bytes));
      if (!storage.read_at(0, beginning.bytes, length)) return ended(refused());
      std::memcpy(&first_word, beginning.bytes, sizeof first_word);
    }
    switch (read_setup_state(facts.size, first_word)) {
      case setup_look::done:
        return std::nullopt;
      case setup_look::failed:
        return ended(failed(send_status::queue_failure,
                            "the queue's set-up failed: the receiver must make a new queue"));
      case setup_look::damaged:
        return ended(refused());
      case setup_look::not_begun:
      case setup_look::under_way:
        break;
    }
    const auto now = timing.now();
    // The limit counts from the first unfinished look, so a set-up already done never asks the
    // clock; at exactly 300 seconds the wait still goes on.
    if (!start) {
      start = now;
    } else if (now - *start > longest_setup) {
      return ended(failed(send_status::queue_failure,
                          "the queue's set-up never finished: its receiver seems to have died "
                          "while making it"));
    }
    pause.sleep();
    if (auto moved = unless_still_named(storage, held)) return moved;
    // The creator may have sized the storage meanwhile: after a look at 0 bytes, only a fresh size
    // lets the next round read the word.
    if (!storage.look(facts)) return ended(system_failure(storage));
  }
}
