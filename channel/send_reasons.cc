#include "channel/send_reasons.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "channel/storage_owner.h"

namespace {

char formed_reason[320];

// Forms the reason of `result` in formed_reason from its parts.
class reason_text {
 public:
  explicit reason_text(send_result& result) {
    formed_reason[0] = 0;
    result.reason = formed_reason;
  }
  reason_text& operator<<(const char* text) {
    const std::size_t room = sizeof formed_reason - 1 - used_;
    const std::size_t length = std::min(std::strlen(text), room);
    std::memcpy(formed_reason + used_, text, length);
    used_ += length;
    formed_reason[used_] = 0;
    return *this;
  }
  reason_text& operator<<(std::uint64_t number) {
    char digits[24];
    *std::to_chars(digits, digits + sizeof digits - 1, number).ptr = 0;
    return *this << digits;
  }

 private:
  std::size_t used_ = 0;
};

}  // namespace

send_result failed_for_text(send_status status, const char* text) {
  send_result result{status, ""};
  reason_text(result) << text;
  return result;
}

send_result refused() {
  return failed(send_status::queue_failure,
                "not a queue of this build: word size or library version differ, or its storage "
                "is damaged; control_listen --inspect tells which");
}

send_result shrank() {
  return failed(send_status::queue_failure,
                "the queue's storage shrank or vanished while this sender stored into it: the "
                "receiver must make a new queue");
}

send_result dead_lock_holder() {
  return failed(send_status::queue_failure,
                "the queue's lock is held by a process that seems to have died: the receiver "
                "must make a new queue");
}

send_result system_failure(const queue_storage& storage) {
  char text[200];
  return failed_for_text(send_status::queue_failure,
                         describe_system_error(storage.error(), text, sizeof text));
}

send_result refused_access(const char* name, const queue_storage& storage) {
  char text[200], reason[sizeof formed_reason];
  describe_system_error(storage.error(), text, sizeof text);
  return failed_for_text(send_status::queue_failure,
                         refused_send_reason(name, text, reason, sizeof reason));
}

send_result too_small_for(std::uint64_t max_size, std::size_t needed) {
  send_result result{send_status::queue_failure, ""};
  reason_text(result) << "the queue takes messages of at most " << max_size
                      << " bytes; a control message needs " << std::uint64_t{needed};
  return result;
}
