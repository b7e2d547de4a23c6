#pragma once

// The sender's functions that the traced tests stop at, by the start of their demangled names
// (`nm -C`), so that a rename is a change of one line here.
struct sender_functions {
  const char* take = "queue_lock::take(";
  const char* release = "queue_lock::release(";
  const char* wake = "wake_receiver(";
};
inline constexpr sender_functions sender_function_names;
