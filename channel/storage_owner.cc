/*
 * Words the reason for a refused send or removal by whose queue it is. Both public functions hand
 * their own remedy to one helper, which looks up the owner on each call and fills the caller's
 * buffer.
 */
#include "channel/storage_owner.h"

#include <cstdio>

namespace {

const char* owner_reason(const char* queue_name, const char* system_reason, const char* remedy,
                         char* into, std::size_t size) {
  const storage_owner owner = find_storage_owner(queue_name);
  if (owner.is_this_user) {
    std::snprintf(into, size, "%s", system_reason);
  } else {
    // An unknown owner lands here too, with is_this_user false: an empty name gives "another
    // user", the name alice "user alice".
    std::snprintf(into, size, "the queue belongs to %s%s: %s", owner.name[0] ? "user " : "",
                  owner.name[0] ? owner.name : "another user", remedy);
  }
  return into;
}

}  // namespace

const char* refused_send_reason(const char* queue_name, const char* system_reason, char* into,
                                std::size_t size) {
  return owner_reason(queue_name, system_reason,
                      "run the sender as that user, or the receiver must allow others", into, size);
}

const char* refused_removal_reason(const char* queue_name, const char* system_reason, char* into,
                                   std::size_t size) {
  return owner_reason(queue_name, system_reason,
                      "only that user, or an administrator, can remove it", into, size);
}
