#include "futex_sleep.h"

#include <sys/syscall.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

// The state letter in /proc/.../stat, after the command name in parentheses, which may hold any
// character.
char state_in_stat(const std::filesystem::path& stat) {
  std::ifstream file(stat);
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const auto name_end = text.rfind(')');
  return name_end == std::string::npos || name_end + 2 >= text.size() ? '?' : text[name_end + 2];
}

}  // namespace

bool asleep_in_futex(pid_t pid, std::optional<std::uintptr_t> word) {
  std::error_code failure;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks, failure)) {
    // "NUMBER ARG1 ..." for a thread in a system call; the first argument of futex is its word.
    std::ifstream syscall_file(task.path() / "syscall");
    long number = -1;
    std::string first_argument;
    if (!(syscall_file >> number >> first_argument) || number != SYS_futex) continue;
    if (state_in_stat(task.path() / "stat") != 'S') continue;
    if (!word || std::stoull(first_argument, nullptr, 16) == *word) return true;
  }
  return false;
}

bool wait_until_asleep_in_futex(pid_t pid, std::chrono::milliseconds timeout,
                                std::optional<std::uintptr_t> word) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!asleep_in_futex(pid, word)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

bool stopped_by_signal(pid_t pid) {
  return state_in_stat("/proc/" + std::to_string(pid) + "/stat") == 'T';
}

std::optional<std::uintptr_t> mapping_start(pid_t pid, const std::string& path) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  while (std::getline(maps, line)) {
    // "START-END PERMS OFFSET DEVICE INODE PATH"
    std::istringstream fields(line);
    std::string range, permissions, offset, device, inode, mapped;
    if (!(fields >> range >> permissions >> offset >> device >> inode >> mapped)) continue;
    if (mapped == path && std::stoull(offset, nullptr, 16) == 0) {
      return std::stoull(range.substr(0, range.find('-')), nullptr, 16);
    }
  }
  return std::nullopt;
}
