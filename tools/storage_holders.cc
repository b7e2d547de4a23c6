/*
 * Words the result of the search for a queue's holders for the user: a line for each outcome, and
 * a warning with the command that clears an abandoned queue. The command differs by platform only
 * in the name of the null device.
 */
#include "tools/storage_holders.h"

namespace {

// A listener whose input has ended takes the queue over, removes it and stops.
#ifdef _WIN32
const std::string clear_command = "control_listen --replace --step <NUL";
#else
const std::string clear_command = "control_listen --replace --step </dev/null";
#endif

}  // namespace

std::string describe_holders(storage_holders holders) {
  switch (holders) {
    case storage_holders::another_process:
      return "holders: another process has it open or mapped";
    case storage_holders::none:
      return "holders: none: its receiver ended without removing it";
    case storage_holders::unknown:
      break;
  }
  // Reached for unknown, and for a value outside the enumeration.
  return "holders: cannot tell whether another process has it open: the system does not say so"
         " to this user";
}

std::string nobody_holds_warning() {
  return "but nobody holds this queue: its receiver ended without removing it, and nobody would"
         " read the message; start the receiver again, or clear it with " +
         clear_command;
}
