#pragma once

#include <algorithm>
#include <chrono>
#include <optional>

#include "channel/queue_storage.h"
#include "channel/send_result.h"
#include "channel/send_timing.h"

// One try of a send on the queue that the name leads to, and what every step of it shares.

// How the try ended: with a result, or on a queue replaced under the name, to be started over.
enum class attempt { ended, replaced };

struct attempt_result {
  attempt how;
  send_result result;
};

inline attempt_result ended(send_result result) { return {attempt::ended, result}; }
inline attempt_result replaced() { return {attempt::replaced, {}}; }

// Whether the queue's name still leads to the storage held: nothing when it does (or the system
// cannot tell), status 2 when the queue was removed, replaced() when another queue took the name.
std::optional<attempt_result> unless_still_named(queue_storage& storage, const storage_facts& held);

// The pauses between a sender's looks at something another process must change, doubling from
// first_look_pause to longest_look_pause.
class look_pauses {
 public:
  explicit look_pauses(const send_timing& timing) : timing_(timing) {}
  void sleep() {
    timing_.pause(next_);
    next_ = std::min(next_ * 2, longest_look_pause);
  }

 private:
  const send_timing& timing_;
  std::chrono::milliseconds next_ = first_look_pause;
};
