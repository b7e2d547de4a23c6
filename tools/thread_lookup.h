#pragma once

#include <optional>
#include <string>

// What the system says of a thread, known by the id that a lock keeps of its holder.
struct thread_facts {
  bool exists = false;
  long process_id = 0;       // of a thread that exists
  std::string process_name;  // of a thread that exists; empty when the system does not say
};

// Looks the thread up among this system's threads, as this process sees their ids. Nothing when
// the system does not say (Windows, or Linux without /proc). Implemented once per platform;
// throws nothing.
std::optional<thread_facts> look_up_thread(long thread_id);
