#pragma once

#include <cstdio>

// Looks at the existing queue "zenq_control" without creating, changing or locking anything, and
// prints on `out` what it finds, one fact a line: the storage's kind and size, its set-up state,
// whether it is laid out as this build's queue or else which known layout it matches, its
// capacity, maximum message size and messages, its lock and the lock's holder, and last a line
// "verdict: ...". It says whether another process holds the storage too, and the verdict warns
// of a queue that nobody holds, as nobody reads what is stored into it (still status 0).
// Returns 0 when a sender of this build would store into it (into a full queue
// too, once there is room), 2 when there is no queue, and 3 when it would not: a foreign or
// damaged layout, a failed set-up, a maximum message size below 8, a lock whose holder no longer
// exists, a set-up still under way (the sender waits for it), or storage that cannot be read.
// Throws nothing.
int inspect_queue(std::FILE* out);
