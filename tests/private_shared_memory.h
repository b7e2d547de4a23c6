#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// What a shell command run on a private /dev/shm did.
struct private_shared_memory_run {
  // Why the system gave no private /dev/shm, in its own words; the command did not run then.
  std::optional<std::string> refusal;
  int status = -1;  // the command's exit status, -signal, or -1 when it did not end in time
  std::string output;
  std::string errors;
};

// Runs `script` with /bin/sh -c, `arguments` being its $0, $1, ..., in a mount namespace of its
// own whose /dev/shm is a fresh tmpfs of `size_bytes`: no queue it makes is seen outside, and it
// finds only that much shared memory free. Its standard input is closed at once and it must leave
// no process behind. This needs root, unshare and a root folder that is a mount point (not so in
// a plain chroot); where the system refuses any of it, `refusal` says why, for GTEST_SKIP().
// Throws std::system_error when no process can be started.
private_shared_memory_run run_in_private_shared_memory(
    std::uintmax_t size_bytes, const std::string& script,
    const std::vector<std::string>& arguments = {},
    std::chrono::milliseconds timeout = std::chrono::seconds(20));
