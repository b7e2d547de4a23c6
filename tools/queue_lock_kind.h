#pragma once

#include "channel/library_types.h"

// Whether the queue's lock is one that the system marks when its holder dies (a robust pthread
// mutex, as Boost 1.81 makes it on Linux): the library's lock then fails for the next locker, so
// a lock found held has a live holder, however long it holds it. A plain mutex (Boost 1.74) and
// the library's spin lock on Windows say nothing of their holder. Read from the lock itself, which
// a receiver of another build may have made; implemented once per platform; throws nothing.
bool lock_marks_a_dead_holder(const queue_layout::queue_header& header);
