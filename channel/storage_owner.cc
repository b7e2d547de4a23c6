#include "channel/storage_owner.h"

namespace {

std::string belongs_to(const storage_owner& owner) {
  return "the queue belongs to " + (owner.name.empty() ? "another user" : "user " + owner.name);
}

}  // namespace

std::string refused_send_reason(const char* queue_name, const std::string& system_reason) {
  const storage_owner owner = find_storage_owner(queue_name);
  if (owner.is_this_user) return system_reason;
  return belongs_to(owner) + ": run the sender as that user, or the receiver must allow others";
}

std::string refused_removal_reason(const char* queue_name, const std::string& system_reason) {
  const storage_owner owner = find_storage_owner(queue_name);
  if (owner.is_this_user) return system_reason;
  return belongs_to(owner) + ": only that user, or an administrator, can remove it";
}
