#pragma once

#include <cstddef>

// Who owns a queue's storage, as far as the system tells this process.
struct storage_owner {
  char name[256] = {};  // the user's name, or its number where it has none; empty when unknown
  bool is_this_user = false;
};

// Looks up the owner of the storage of the queue `queue_name`, without opening it. Implemented
// once per platform. Throws nothing (an owner it cannot tell is one with no name).
storage_owner find_storage_owner(const char* queue_name);

// Why a sender was refused the queue `queue_name`, for its line: "the queue belongs to user
// alice: run the sender as that user, or the receiver must allow others". The queue of this
// sender's own user was refused for another reason, so that gives `system_reason`. Written into
// the `size` bytes at `into`, which it returns. Throws nothing.
const char* refused_send_reason(const char* queue_name, const char* system_reason, char* into,
                                std::size_t size);

// Why the listener's --replace was refused the removal of the queue `queue_name`: whose it is
// and who can remove it, or `system_reason` for a queue of this process's own user. Written as
// refused_send_reason writes. Throws nothing.
const char* refused_removal_reason(const char* queue_name, const char* system_reason, char* into,
                                   std::size_t size);
