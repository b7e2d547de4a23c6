/*
 * Runs a script as root under unshare, with a tmpfs of limited size mounted over /dev/shm. An
 * outer shell mounts it, writes a marker line on standard error, then replaces itself with the
 * script's shell. That marker separates a refusal by the system from a failure of the script
 * itself.
 */
#include "private_shared_memory.h"

#include <unistd.h>

#include "child_process.h"

namespace {

// Written on standard error once /dev/shm is mounted: what comes before it is the system's
// refusal, what follows is the command's own.
const std::string mounted_line = "private /dev/shm mounted";

// Its $1 is the size, $2 the script; the arguments after them are the script's $0, $1, ...
const std::string mount_then_run =
    "mount -t tmpfs -o size=\"$1\" tmpfs /dev/shm || exit 1\n"
    "script=$2\n"
    "shift 2\n"
    "echo '" +
    mounted_line +
    "' >&2\n"
    "exec /bin/sh -c \"$script\" \"$@\"\n";

std::string without_last_newline(std::string text) {
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

}  // namespace

private_shared_memory_run run_in_private_shared_memory(std::uintmax_t size_bytes,
                                                       const std::string& script,
                                                       const std::vector<std::string>& arguments,
                                                       std::chrono::milliseconds timeout) {
  private_shared_memory_run run;
  if (::geteuid() != 0) {
    run.refusal = "needs root, to mount a /dev/shm of its own";
    return run;
  }
  // Private propagation keeps the mount from spreading to the namespace outside.
  std::vector<std::string> command{"/usr/bin/unshare", "--mount", "--propagation", "private"};
  // The last "sh" fills the outer shell's $0, which puts the size in $1 and the script in $2.
  command.insert(command.end(), {"/bin/sh", "-c", mount_then_run, "sh"});
  command.insert(command.end(), {std::to_string(size_bytes), script});
  command.insert(command.end(), arguments.begin(), arguments.end());
  child_process process(command);
  process.close_input();
  const int status = process.wait(timeout);
  const std::string output = process.remaining_output();
  const std::string errors = process.error_output();
  // rfind from position 0 matches only at the very start, so any earlier output counts as a
  // refusal.
  if (errors.rfind(mounted_line + "\n", 0) != 0) {
    run.refusal = "the system gives no private /dev/shm: " +
                  (errors.empty() ? "unshare ended with status " + std::to_string(status)
                                  : without_last_newline(errors));
    return run;
  }
  run.status = status;
  run.output = output;
  // The marker is 24 characters and a newline, so the script's own errors begin at index 25.
  run.errors = errors.substr(mounted_line.size() + 1);
  return run;
}
