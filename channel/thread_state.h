#pragma once

// What the system says of a thread, by its id as this process sees the ids (a process's id is
// its first thread's). Implemented once per platform; throws nothing.
enum class thread_state {
  running,  // or waiting: it exists and may go on
  stopped,  // by a signal or a debugger (Linux)
  ended,    // none has that id, or it ended and was not yet reaped
  unknown,  // the system cannot tell
};
thread_state look_up_thread_state(long id);

// Whether the thread `id` exists; true where the system cannot tell.
inline bool thread_exists(long id) { return look_up_thread_state(id) != thread_state::ended; }
