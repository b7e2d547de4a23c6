#include "channel/thread_state.h"

// Windows names no holder in the library's spin word, and keeps no state of a suspended process
// that is cheap to read.
thread_state look_up_thread_state(long) { return thread_state::unknown; }
