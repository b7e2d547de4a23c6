#include "tools/thread_lookup.h"

// The queue's lock on Windows is a spin word that names no holder; a Linux lock's thread ids
// mean nothing here.
std::optional<thread_facts> look_up_thread(long) { return std::nullopt; }
