#include "channel/send_attempt.h"

#include "channel/send_reasons.h"

std::optional<attempt_result> unless_still_named(queue_storage& storage,
                                                 const storage_facts& held) {
  switch (storage.find_name_target(held)) {
    case name_target::same_storage:
    case name_target::unknown:
      return std::nullopt;
    case name_target::none:
      return ended(failed(send_status::no_queue,
                          "the queue was removed while this sender waited: no receiver is "
                          "running"));
    case name_target::other_storage:
      break;
  }
  return replaced();
}
