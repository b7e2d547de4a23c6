#include "tools/standard_output.h"

#include <poll.h>
#include <unistd.h>

// Asking for no event, poll reports only the conditions that it always reports: an error (a pipe
// whose reader closed it), a hang-up (a socket shut down, a terminal gone) or a bad descriptor.
// An ordinary file or the null device reports none.
bool standard_output_reader_left() {
  pollfd output{STDOUT_FILENO, 0, 0};
  return ::poll(&output, 1, 0) > 0 && (output.revents & (POLLERR | POLLHUP)) != 0;
}
