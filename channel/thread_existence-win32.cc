#include "channel/thread_existence.h"

// Windows names no holder in the library's spin word.
bool thread_exists(long) { return true; }
