#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

// Where a process sleeps, from /proc, so that a test waits until a peer is asleep in the system
// rather than sleeping for a time it guesses.

// Whether a thread of process `pid` sleeps in the futex system call, on the word at address
// `word` (in that process) when one is given.
bool asleep_in_futex(pid_t pid, std::optional<std::uintptr_t> word = std::nullopt);

// Waits until asleep_in_futex holds, at most `timeout`; false when it never did.
bool wait_until_asleep_in_futex(pid_t pid, std::chrono::milliseconds timeout,
                                std::optional<std::uintptr_t> word = std::nullopt);

// Whether process `pid` is stopped by a signal (state T).
bool stopped_by_signal(pid_t pid);

// The address at which process `pid` maps the start of the file `path`, if it does.
std::optional<std::uintptr_t> mapping_start(pid_t pid, const std::string& path);
