/*
 * Answers false for every queue, without looking at its header.
 */
#include "tools/queue_lock_kind.h"

bool lock_marks_a_dead_holder(const queue_layout::queue_header&) { return false; }
