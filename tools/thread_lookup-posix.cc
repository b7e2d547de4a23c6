#include "tools/thread_lookup.h"

#include <cstdlib>
#include <fstream>
#include <string>

#include <sys/stat.h>

namespace {

bool is_folder(const std::string& path) {
  struct stat status;
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

}  // namespace

// Linux lists each thread's id under /proc too, beside its process's, with a status that names
// its process (Tgid). A thread that has ended but whose process was not yet reaped shows as a
// zombie, and holds nothing.
std::optional<thread_facts> look_up_thread(long thread_id) {
  if (thread_id <= 0 || !is_folder("/proc/self")) return std::nullopt;
  thread_facts facts;
  const std::string folder = "/proc/" + std::to_string(thread_id);
  std::ifstream status(folder + "/status");
  if (!status) return facts;
  bool ended = false;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("State:", 0) == 0) {
      const auto letter = line.find_first_not_of(" \t", 6);
      ended = letter != std::string::npos && (line[letter] == 'Z' || line[letter] == 'X');
    } else if (line.rfind("Tgid:", 0) == 0) {
      facts.process_id = std::strtol(line.c_str() + 5, nullptr, 10);
    }
  }
  if (ended || facts.process_id <= 0) return thread_facts{};
  facts.exists = true;
  std::ifstream name("/proc/" + std::to_string(facts.process_id) + "/comm");
  std::getline(name, facts.process_name);
  return facts;
}
